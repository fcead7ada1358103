#include "foundation/crypto/crypto.hpp"

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "common/text.hpp"
#include "foundation/logging/logging.hpp"

namespace tovarin::crypto {
namespace {

using testutil::ReadFile;
using testutil::TempDir;

namespace fs = std::filesystem;

TEST(APIKeyCrypto, RoundTripAndStoredForm) {
  APIKeyCrypto c("master-key-for-tests");
  std::string big;
  for (int i = 0; i < 800; ++i) big += "kilobytes ";
  const std::string texts[] = {"sk-abc", "密钥：🔑 non-ASCII", big, std::string(1, 'x')};
  for (const auto& plain : texts) {
    auto sealed = c.Encrypt(plain);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
    // Base64 of nonce (12) + ciphertext (same length) + tag (16), padded.
    EXPECT_EQ(sealed->size(), (12 + plain.size() + 16 + 2) / 3 * 4);
    auto raw = Base64Decode(*sealed);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->size(), 12 + plain.size() + 16);
    EXPECT_TRUE(IsEncrypted(*sealed));

    auto again = c.Encrypt(plain);
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(*again, *sealed) << "a new nonce every time";

    auto opened = c.Decrypt(*sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plain);
  }
  EXPECT_EQ(c.Encrypt("").value(), "");
  EXPECT_EQ(c.Decrypt("").value(), "");
}

TEST(APIKeyCrypto, KeyRepeatsOrIsCutToThirtyTwoBytes) {
  const std::string thirty_two = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"abc", std::string("abcabcabcabcabcabcabcabcabcabcab"), true},
      {thirty_two + "tail-one", thirty_two + "other-tail", true},
      {thirty_two, "1" + thirty_two.substr(1), false},
  };
  for (const auto& c : cases) {
    auto sealed = APIKeyCrypto(c.a).Encrypt("secret-value");
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(APIKeyCrypto(c.b).Decrypt(*sealed).value() == "secret-value", c.same) << c.a << " / " << c.b;
  }
  auto empty = NewAPIKeyCrypto("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "master key is empty");
}

TEST(APIKeyCrypto, UnreadableValuesComeBackUnchangedAndWarnOnce) {
  auto capture = std::make_shared<logging::LogCapture>();
  logging::ScopedGlobalLogger scoped(logging::NewCaptureLogger(capture));
  detail::ResetUnopenableWarning();

  APIKeyCrypto mine("my-master-key");
  const std::string foreign = APIKeyCrypto("another-master-key").Encrypt("sk-foreign").value();
  std::string damaged = mine.Encrypt("sk-mine").value();
  damaged[20] = damaged[20] == 'A' ? 'B' : 'A';
  const std::string values[] = {
      "sk-plain-key-not-base64",
      "YWJj",                              // Base64, shorter than a nonce
      Base64Encode(std::string(20, 'z')),  // longer than a nonce, shorter than a tag
      damaged,
      foreign,
      foreign,
  };
  for (const auto& v : values) {
    auto out = mine.Decrypt(v);
    ASSERT_TRUE(out.has_value()) << v;
    EXPECT_EQ(*out, v);
  }
  EXPECT_EQ(capture->Find({"主密钥"}).size(), 1u);
  for (const auto& line : capture->Lines()) EXPECT_EQ(line.find(foreign), std::string::npos);
}

TEST(APIKeyCrypto, IsEncryptedByDecodedLength) {
  EXPECT_TRUE(IsEncrypted(Base64Encode(std::string(29, '\x01'))));
  EXPECT_FALSE(IsEncrypted(Base64Encode(std::string(28, '\x01'))));
  EXPECT_FALSE(IsEncrypted(""));
  EXPECT_FALSE(IsEncrypted("not base64 at all, but long enough to matter here!"));
  std::string unpadded = Base64Encode(std::string(29, '\x01'));
  unpadded.pop_back();
  EXPECT_FALSE(IsEncrypted(unpadded)) << "only padded standard Base64 counts";
}

TEST(MasterKey, SourcesAndKeyFile) {
  ScopedEnv env(kMasterKeyEnv, std::nullopt);
  TempDir tmp;
  const std::string data = tmp / "nested/data";
  const std::string file = data + "/" + kMasterKeyFile;

  // A new key is written owner-only and found again by the next start.
  auto first = InitMasterKey(data);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->size(), 44u);
  EXPECT_EQ(Base64Decode(*first).value().size(), 32u);
  EXPECT_EQ(ReadFile(file), *first);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(InitMasterKey(data).value(), *first);

  // A file's content is trimmed; a blank file gets a new key, and the loss
  // of the old one is logged at error level with the file's name.
  auto cap = std::make_shared<logging::LogCapture>();
  logging::ScopedGlobalLogger scoped(logging::NewCaptureLogger(cap));
  std::ofstream(file) << "  my-key \n";
  EXPECT_EQ(InitMasterKey(data).value(), "my-key");
  EXPECT_TRUE(cap->Lines().empty());
  std::ofstream(file) << " \n\t";
  auto renewed = InitMasterKey(data);
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(renewed->size(), 44u);
  EXPECT_EQ(ReadFile(file), *renewed);
  const auto lines = cap->Find({"ERROR", "主密钥文件为空", "\"path\":\"" + file + "\""});
  EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(cap->Lines());

  // The environment wins, and no file is read or written then.
  {
    ScopedEnv set(kMasterKeyEnv, std::string("  from-env  "));
    const std::string other = tmp / "untouched";
    EXPECT_EQ(InitMasterKey(other).value(), "from-env");
    EXPECT_FALSE(fs::exists(other));
    EXPECT_NE(NewAPIKeyCryptoFromEnv(other), nullptr);
  }
}

TEST(MasterKey, UnreadableKeyFileIsAnErrorNotANewKey) {
  ScopedEnv env(kMasterKeyEnv, std::nullopt);
  TempDir tmp;
  const std::string data = tmp / "data";
  fs::create_directories(data + "/" + kMasterKeyFile);  // exists, cannot be read as a file
  auto key = InitMasterKey(data);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message().rfind("read master key file: ", 0), 0u) << key.error().message();
  EXPECT_TRUE(fs::is_directory(data + "/" + kMasterKeyFile));
  EXPECT_EQ(NewAPIKeyCryptoFromEnv(data), nullptr);

  std::ofstream(tmp / "blocker") << "a file where the data folder should be";
  auto no_dir = InitMasterKey(tmp / "blocker/data");
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().message().rfind("create data dir for master key: ", 0), 0u) << no_dir.error().message();
}

}  // namespace
}  // namespace tovarin::crypto
