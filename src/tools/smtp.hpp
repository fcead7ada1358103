// A small SMTP client for the email tool: a plain connection upgraded by
// STARTTLS when the server offers it, PLAIN authentication only over TLS or
// to the local machine, and the message sent with CR LF line ends and
// leading dots doubled. Connections that start with TLS are not supported.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace tovarin::tools {

struct SMTPSendOptions {
  std::string host;
  std::string port;
  std::string user;  // credentials are offered only when both are set
  std::string pass;
  std::string from;
  std::vector<std::string> recipients;
  std::string message;  // headers, blank line, body
  // The whole exchange, from connecting to QUIT.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Extra trust anchors (PEM file); the system store otherwise.
  std::string ca_file;
};

// "localhost", "127.0.0.1" and "::1": the hosts that may get credentials
// over a plain connection.
bool isLocalSMTPHost(std::string_view host);

// The message as mail data: every line ended by CR LF, a leading "." doubled,
// and the closing ".".
std::string smtpDataBlock(std::string_view message);

// Delivers the message; ends early when ctx ends.
Status SendMail(const Context& ctx, const SMTPSendOptions& opts);

}  // namespace tovarin::tools
