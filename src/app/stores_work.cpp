#include "app/stores.hpp"

namespace tovarin::app {

void BuildWorkStores(const StoreDeps&, WorkStores&) {}

}  // namespace tovarin::app
