// The guard on addresses a browser session may be sent to: http and https
// only, never the cloud metadata address, and neither this machine nor
// private or link-local networks unless TOVARIN_BROWSER_ALLOW_PRIVATE is
// exactly "1" (read on every check).
#pragma once

#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "foundation/security/security.hpp"

namespace tovarin::browser {

const Error& ErrURLInvalidScheme();  // "URL scheme must be http or https"
const Error& ErrURLLoopback();       // "URL points to loopback address"
const Error& ErrURLPrivate();        // "URL points to private network address"
const Error& ErrURLLinkLocal();      // "URL points to link-local address"
const Error& ErrURLCloudMetadata();  // "URL points to cloud metadata service"

// 169.254.169.254, also in its IPv4-mapped IPv6 form.
bool isCloudMetadataIP(const security::IPAddr& ip);

// Nothing when the URL may be opened; otherwise the refusal. Host names are
// resolved through resolver (the system's when null), and every address
// they resolve to must pass.
Status validateURL(std::string_view raw_url, const std::shared_ptr<security::Resolver>& resolver = nullptr);

// The address rule of validateURL for one address (metadata always refused;
// this machine, private and link-local ranges unless allowed). Used again on
// the address a connection is actually made to, so that a name resolving
// differently the second time cannot slip past the check.
Status checkGuardedIP(const security::IPAddr& ip);

}  // namespace tovarin::browser
