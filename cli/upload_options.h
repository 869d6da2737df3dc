// What the command line asks of the upload: the object's headers and ACL from the options, and
// the refusals of user metadata that only the whole set of --metadata values shows.
#pragma once

#include <string>

#include "cli/options.h"
#include "objstore/failure.h"
#include "objstore/request.h"

namespace cli {

// The upload options the command line asks for. `--metadata KEY=VALUE` travels as
// X-Amz-Meta-KEY whatever KEY is, so that no key can stand for a header of another meaning
// (an ACL, a grant); keys that differ only in letter case would end as one header.
objstore::Result<objstore::UploadOptions> uploadOptionsFrom(const CommandLine& line, std::string contentType);

}  // namespace cli
