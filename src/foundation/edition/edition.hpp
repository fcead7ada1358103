// The edition's fixed feature set. This build is the personal edition: one
// user on one machine, so every multi-user path stays off.
#pragma once

namespace tovarin::edition {

struct Features {
  // Several accounts share one deployment (and its system gateway key).
  bool MultiTenant = false;
};

// A constant record; never fails.
const Features& GetFeatures();

}  // namespace tovarin::edition
