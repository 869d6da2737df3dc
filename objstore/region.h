// The region of a space: fixed by the endpoint, recorded earlier in this invocation, or asked
// of the service once with a GET on the space's "location" sub-resource.
#pragma once

#include <string>
#include <string_view>

#include "objstore/client.h"
#include "objstore/deadline.h"
#include "objstore/failure.h"
#include "objstore/request.h"

namespace objstore {

// The region a request is signed for.
Result<std::string> regionForRequest(StorageClient& client, const Deadline& deadline,
                                     const RequestDescription& description);
Result<std::string> lookupSpaceRegion(StorageClient& client, const Deadline& deadline, const std::string& spaceName);
// A region as services name them ("us-east-1", "nyc3", "EU", a zonegroup's API name): 1 to 63
// letters, digits, hyphens and underscores. A region travels into the Authorization header of
// every later request, and on Amazon S3 into its host name, so a service's answer that names
// anything else is unreadable: the failure reads "malformed region" and the value in quotes.
Status checkRegionName(std::string_view region);
// A refusal of a signature for the wrong region that names the right one (in the error document,
// else in the "x-amz-bucket-region" header).
bool namesTheSpacesRegion(const ServiceError& error);
// The region for a request on no space: the fixed region, else the host's, else "us-east-1".
std::string defaultRegion(const StorageClient& client);

}  // namespace objstore
