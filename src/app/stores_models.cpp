#include "app/stores.hpp"

namespace tovarin::app {

void BuildModelStores(const StoreDeps&, ModelStores&) {}

}  // namespace tovarin::app
