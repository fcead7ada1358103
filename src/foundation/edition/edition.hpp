// The edition's fixed feature set. This build is the personal edition: one
// user on one machine, so every multi-user path stays off.
#pragma once

#include <cstdint>
#include <string>

namespace tovarin::edition {

struct Features {
  // The sandbox kind the shell tools ask for.
  std::string Sandbox = "appcontainer";
  bool LocalSystemAccess = false;
  // Several accounts share one deployment (and its system gateway key).
  bool MultiTenant = false;
  bool Billing = false;
  bool UsageTracking = false;
  bool Quota = false;
  bool DepartmentTree = false;
  bool GDPR = false;
  bool AdminPanel = false;
  int64_t MaxConcurrency = 5;
  int64_t MaxToolTimeout = 300;  // seconds
  int64_t MaxWorkspaceMB = 0;  // cap on the whole file store; 0: none
  int64_t MaxUploadMB = 2048;  // per request body and per file
  // Every fifth answered turn is mined for knowledge.
  bool AutoMine = false;
  // Snippets mined after a turn become documents at once.
  bool AutoImport = false;
  bool AutoRAGInject = false;
  // The user's own statements about themself are mined too.
  bool MineUserMessages = false;
  bool ManualCompactAuto = false;
};

// A constant record; never fails.
const Features& GetFeatures();

}  // namespace tovarin::edition
