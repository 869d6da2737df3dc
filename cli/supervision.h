// The upload runs on a thread of its own while the front end's thread watches it: for the
// termination signals, which call the upload off and give it a bounded moment to clean up on the
// service, and for the progress line of a terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "cli/progress.h"
#include "cli/signals.h"
#include "objstore/deadline.h"
#include "objstore/failure.h"
#include "objstore/object_rules.h"

namespace cli {

using UploadRun = std::function<objstore::Result<objstore::Publication>()>;

struct SupervisedOutcome {
    // The upload's own outcome; none when a signal ended the wait first.
    std::optional<objstore::Result<objstore::Publication>> result;
    int signal = 0;  // the termination signal that arrived, 0 for none
};

// Runs `upload`, which works under `deadline`, until it ends or a termination signal arrives.
// After a signal the upload is called off; when it holds a multipart upload on the service, the
// wait goes on for its abort (a few seconds at most, or until a second signal), otherwise it
// ends at once. The upload's thread may then still run; the caller ends the process.
SupervisedOutcome superviseUpload(const UploadRun& upload, const objstore::Deadline& deadline,
                                  const TerminationSignals& signals, ProgressLine* progress);

}  // namespace cli
