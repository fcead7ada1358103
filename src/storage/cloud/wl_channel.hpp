// What the white-label channel sync reports of the local sub-channels, and
// the loader through which it reads them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace tovarin::storage::cloud {

struct WLChannelItem {
  static constexpr std::string_view kRecordName = "WLChannelItem";
  std::string local_channel_id;
  std::string channel_code;
  std::string name;
  std::string status;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("LocalChannelID", "local_channel_id", r.local_channel_id);
    v("ChannelCode", "channel_code,omitempty", r.channel_code);
    v("Name", "name,omitempty", r.name);
    v("Status", "status,omitempty", r.status);
  }
};

using WLSnapshotLoader = std::function<Result<std::vector<WLChannelItem>>(const Context&)>;

}  // namespace tovarin::storage::cloud
