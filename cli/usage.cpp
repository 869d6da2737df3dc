/*
 * Holds the fixed help text and answers a command line that asks for nothing but help or the
 * version. The help is put together from the usage line, the body, the option list that
 * optionHelp() supplies and the tail, in that order. The build has to define the version, or
 * compilation stops.
 */
#include "cli/usage.h"

#include <string_view>

#include "cli/options.h"

#ifndef TARNBECK_VERSION
#error "TARNBECK_VERSION must be defined by the build"
#endif

namespace cli {

namespace {

// Below the usage line: the operands, the options, the variables and the outcome, within 80
// columns.
constexpr const char* kHelpBody = R"(
Publishes <file> as the publicly readable object <object> in the space
(bucket) <space> of the S3-compatible object store at <endpoint>, over HTTPS.

  endpoint   the service's host name or IP address, with an optional :port
  space      the space to publish in
  object     the object's name
  file       the local file or device; /dev/stdin, a pipe or a FIFO is read
             as a stream until it ends (a regular file on /dev/stdin is a file)

)";

// After the options.
constexpr const char* kHelpTail = R"(
A multipart upload cut off by a kill, a crash or a reboot is continued by the
same command run again: its journal is in $XDG_STATE_HOME/tarnbeck (else
~/.local/state/tarnbeck), on this machine only.

The content type is the one /etc/mime.types lists for the extension of the
object's name (of the file's name when the object's has none), else
application/octet-stream.

Environment:
  DO_ACCESS_KEY, DO_SECRET_KEY   the key pair (both required)
  TARNBECK_CONTENT_TYPE          the content type, whatever the names say
  HTTPS_PROXY, HTTP_PROXY        the proxy (or in lower case)
  NO_PROXY                       hosts reached directly (or in lower case)
  SSL_CERT_FILE, SSL_CERT_DIR    trusted roots in place of the system's
  XDG_STATE_HOME, HOME           where the journals of multipart uploads are

On success it prints the bytes uploaded and the object's address, and exits
with status 0; any failure prints one message and exits with status 1.
See tarnbeck(1).
)";

}  // namespace

std::optional<std::string> selfDescription(int argc, const char* const* argv) {
    // The program name counts as one, so 2 means a single operand; "--help" followed by another
    // word is not answered here.
    if (argc != 2) return std::nullopt;
    const std::string_view operand = argv[1];
    if (operand == "--help" || operand == "-h") {
        // The leading std::string makes each + a concatenation rather than pointer arithmetic.
        // kHelpBody itself opens with a line feed, so the one added here leaves a blank line under
        // the usage line.
        return std::string(kUsageLine) + "\n" + kHelpBody + optionHelp() + kHelpTail;
    }
    // The literals are joined at compile time, so TARNBECK_VERSION has to be a quoted string, not
    // a bare number.
    if (operand == "--version") return "tarnbeck " TARNBECK_VERSION "\n";
    return std::nullopt;
}

}  // namespace cli
