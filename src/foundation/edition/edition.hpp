// The edition's fixed feature set. This build is the personal edition: one
// user on one machine, so every multi-user path stays off.
#pragma once

#include <cstdint>
#include <string>

namespace tovarin::edition {

struct Features {
  // Several accounts share one deployment (and its system gateway key).
  bool MultiTenant = false;
  // The sandbox kind the shell tools ask for.
  std::string Sandbox = "appcontainer";
  // Cap on the whole file store in MiB; 0: none.
  int64_t MaxWorkspaceMB = 0;
  // Largest upload, per request body and per file, in MiB.
  int64_t MaxUploadMB = 2048;
  int64_t MaxConcurrency = 5;
  // Seconds.
  int64_t MaxToolTimeout = 300;
};

// A constant record; never fails.
const Features& GetFeatures();

}  // namespace tovarin::edition
