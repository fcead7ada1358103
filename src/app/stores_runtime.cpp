#include "app/stores.hpp"

namespace tovarin::app {

void BuildRuntimeStores(const StoreDeps&, RuntimeStores&) {}

}  // namespace tovarin::app
