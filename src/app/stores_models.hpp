// The stores of the model registry and the token-usage ledger.
#pragma once

namespace tovarin::app {

struct ModelStores {};

}  // namespace tovarin::app
