#include "app/stores.hpp"

namespace tovarin::app {

void BuildMemoryStores(const StoreDeps&, MemoryStores&) {}

}  // namespace tovarin::app
