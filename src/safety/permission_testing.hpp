// Tests only: makes file permissions bind the calling thread even when the
// tests run as root, so that unreadable folders and read-only files behave
// as they do for an ordinary user. Header only; production code does not
// include it.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tovarin::safety::testing {

// Drops the two capabilities that bypass permission bits from this thread's
// effective set for the life of the object (they stay permitted and come
// back at the end).
class ScopedPermissionsBind {
 public:
  ScopedPermissionsBind() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ScopedPermissionsBind(const ScopedPermissionsBind&) = delete;
  ScopedPermissionsBind& operator=(const ScopedPermissionsBind&) = delete;
  ~ScopedPermissionsBind() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool active_ = false;
};

}  // namespace tovarin::safety::testing
