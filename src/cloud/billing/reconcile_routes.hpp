// The two administration routes of the provider-usage reconciliation:
// POST "/admin/reconcile" runs a day now (inside the request, ended when the
// request is), GET "/admin/reconciliation" lists recent verdicts.
#pragma once

#include <memory>

#include "cloud/billing/reconciler.hpp"
#include "net/router.hpp"
#include "storage/channel_repository.hpp"

namespace tovarin::cloud::billing {

// Mounts both routes on the group (the "/api/v4" group behind the access token).
void MountReconcileRoutes(net::RouterGroup& group, std::shared_ptr<Reconciler> reconciler,
                          std::shared_ptr<storage::ReconcilerRepository> repo);

}  // namespace tovarin::cloud::billing
