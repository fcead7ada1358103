#include "foundation/edition/edition.hpp"

namespace tovarin::edition {

const Features& GetFeatures() {
  static constexpr Features kPersonal{.MultiTenant = false};
  return kPersonal;
}

}  // namespace tovarin::edition
