// Content sniffing by the WHATWG table: the opening bytes decide, leading
// blanks count only for markup, and text is what holds no binary control
// byte.
#include "common/mime.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovarin {
namespace {

using namespace std::string_literals;

TEST(DetectContentType, Table) {
  const struct {
    std::string data;
    const char* want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"  \n<!doctype html><p>x", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<a href=x>", "text/html; charset=utf-8"},
      {"<address>", "text/plain; charset=utf-8"},  // "<A" needs a blank or ">" next
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", "text/plain; charset=utf-8"},  // binary signatures are not found after blanks
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\xEF\xBB\xBFhi"s, "text/plain; charset=utf-8"},
      {"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"BM\x36\x00"s, "image/bmp"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"ID3\x03"s, "audio/mpeg"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00isommp42"s, "video/mp4"},
      {"\x00\x00\x00\x14" "ftypisom\x00\x00\x00\x00mp41"s, "video/mp4"},
      {"\x00\x00\x00\x10" "ftypisom\x00\x00\x00\x00"s, "application/octet-stream"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"\x00\x61\x73\x6D\x01"s, "application/wasm"},
      {"wOF2\x00\x01"s, "font/woff2"},
      {"abc\x01" "xyz"s, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}

TEST(DetectContentType, OnlyTheFirst512BytesCount) {
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string(511, 'a') + "\x01"), "application/octet-stream");
}

}  // namespace
}  // namespace tovarin
