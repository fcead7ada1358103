// The records of the white-label machine channel: the machine credential
// of "wl_credential.json", the snapshot of sub-channels and the cloud
// service's replies to the signed instance calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "storage/cloud/wl_channel.hpp"

namespace tovarin::cloud::cloudaccount {

using storage::cloud::WLChannelItem;
using storage::cloud::WLSnapshotLoader;

// Both members must be non-empty for the credential to count: LoadWLCredential rejects a file that
// lacks either, and the signed calls refuse such a value before sending.
struct WLCredential {
  static constexpr std::string_view kRecordName = "cloudaccount.WLCredential";
  std::string credential_id;
  std::string key;  // the HMAC key; never sent, never logged

  // The record type is a template parameter, so one list can serve a const record being written
  // and a mutable one being filled. The key is listed because the credential file is read this
  // way; String() is the form that leaves it out.
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("CredentialID", "credential_id", r.credential_id);
    v("Key", "key", r.key);
  }
  // "WLCredential{id=<id>, key=<redacted>}": the only text form.
  std::string String() const { return "WLCredential{id=" + credential_id + ", key=<redacted>}"; }
};

// Counts from the reply to a snapshot push. The sync loop only logs them and makes no decision on
// them.
struct WLChannelSyncResp {
  static constexpr std::string_view kRecordName = "cloudaccount.WLChannelSyncResp";
  int64_t synced = 0;
  int64_t drifted = 0;
  int64_t total_after = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Synced", "synced", r.synced);
    v("Drifted", "drifted", r.drifted);
    v("TotalAfter", "total_after", r.total_after);
  }
};

struct WLVersionCheckResp {
  static constexpr std::string_view kRecordName = "cloudaccount.WLVersionCheckResp";
  bool found = false;
  std::string component;
  std::string channel;
  // Optional, so a null from the service stays distinct from an empty text. RunOnce copies version
  // and min_version only when they are set.
  std::optional<std::string> version;
  std::optional<std::string> min_version;
  std::optional<std::string> manifest_url;
  std::optional<std::string> published_at;
  // Independent of need_sync: this flag leads only to a logged warning, need_sync only to an extra
  // push, and one reply may set both.
  bool force_update = false;
  bool need_sync = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Found", "found", r.found);
    v("Component", "component", r.component);
    v("Channel", "channel", r.channel);
    v("Version", "version", r.version);
    v("MinVersion", "min_version", r.min_version);
    v("ManifestURL", "manifest_url", r.manifest_url);
    v("PublishedAt", "published_at", r.published_at);
    v("ForceUpdate", "force_update", r.force_update);
    v("NeedSync", "need_sync", r.need_sync);
  }
};

struct WLRotateResp {
  static constexpr std::string_view kRecordName = "cloudaccount.WLRotateResp";
  std::string credential_id;
  std::string status;
  std::string rotated_from;
  int64_t grace_seconds = 0;
  // The new signing secret, as confidential as WLCredential::key; this record has no redacted text
  // form.
  std::string key;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("CredentialID", "credential_id", r.credential_id);
    v("Status", "status", r.status);
    v("RotatedFrom", "rotated_from", r.rotated_from);
    v("GraceSeconds", "grace_seconds", r.grace_seconds);
    v("Key", "key", r.key);
  }
};

// "wl_version_state.json": the outcome of the latest version check.
struct WLVersionState {
  static constexpr std::string_view kRecordName = "cloudaccount.WLVersionState";
  std::string last_check_at;  // UTC, RFC 3339 with whole seconds
  std::string component;
  std::string local_version;
  // Also false after a failed check; a non-empty last_error tells that case from a reply that
  // found nothing.
  bool found = false;
  std::string remote_version;
  std::string min_version;
  bool force_update = false;
  bool need_sync = false;
  std::string last_error;
  // The same instant as last_check_at: 1700000000 goes with "2023-11-14T22:13:20Z".
  int64_t checked_at_unix = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    // The order of these calls is the order of keys in the written file, which the tests compare
    // as exact text.
    v("LastCheckAt", "last_check_at", r.last_check_at);
    v("Component", "component", r.component);
    v("LocalVer", "local_version", r.local_version);
    v("Found", "found", r.found);
    // With omitempty an empty string drops its key from the file. The flags have no such mark, so
    // false is written out.
    v("RemoteVer", "remote_version,omitempty", r.remote_version);
    v("MinVersion", "min_version,omitempty", r.min_version);
    v("ForceUpdate", "force_update", r.force_update);
    v("NeedSync", "need_sync", r.need_sync);
    v("LastError", "last_error,omitempty", r.last_error);
    v("CheckedAt", "checked_at_unix", r.checked_at_unix);
  }
};

}  // namespace tovarin::cloud::cloudaccount
