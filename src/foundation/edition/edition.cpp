#include "foundation/edition/edition.hpp"

namespace tovarin::edition {

const Features& GetFeatures() {
  static const Features kPersonal{
      .Sandbox = "appcontainer",
      .LocalSystemAccess = false,
      .MultiTenant = false,
      .Billing = false,
      .UsageTracking = true,
      .Quota = false,
      .DepartmentTree = false,
      .GDPR = false,
      .AdminPanel = false,
      .MaxConcurrency = 5,
      .MaxToolTimeout = 300,
      .MaxWorkspaceMB = 0,
      .MaxUploadMB = 2048,
      .AutoMine = true,
      .AutoImport = true,
      .AutoRAGInject = false,
      .MineUserMessages = true,
      .ManualCompactAuto = true,
  };
  return kPersonal;
}

}  // namespace tovarin::edition
