/*
 * Checks how an endpoint's host decides the request address, and what a StorageClient settles when
 * it is made. The free functions build on one another: the host gives a region and an endpoint
 * kind, kind and space name give the addressing style, and buildTargetUrl takes that style with
 * the object name and query. Results are compared as exact strings, so a change in escaping or
 * order shows up here. The client tests pass a null third argument and send nothing.
 */
#include "objstore/client.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace objstore {
namespace {

// An empty region means that none was read from the host. Matching is exact: upper case or a
// trailing ":443" yields nothing. Under amazonaws.com the text between "s3." and the suffix is
// taken as it stands, so "a.b" and a lone "dualstack" come back as regions, whereas under
// amazonaws.com.cn "north-1" without its "cn-" is refused.
TEST(RegionOfHost, FollowsTheRulesInOrder) {
    struct Case {
        const char* host;
        const char* region;
    };
    const Case cases[] = {
        {"s3-external-1.amazonaws.com", ""},
        {"s3-us-gov-west-1.amazonaws.com", "us-gov-west-1"},
        {"s3-fips-us-gov-west-1.amazonaws.com", "us-gov-west-1"},
        {"s3.dualstack.eu-west-1.amazonaws.com", "eu-west-1"},
        {"s3-eu-west-1.amazonaws.com", "eu-west-1"},
        {"s3-.amazonaws.com", ""},
        {"s3.cn-north-1.amazonaws.com.cn", "cn-north-1"},
        {"s3.north-1.amazonaws.com.cn", ""},
        {"s3.eu-central-1.amazonaws.com", "eu-central-1"},
        {"s3.a.b.amazonaws.com", "a.b"},
        {"s3.amazonaws.com", ""},
        {"s3.amazonaws.com:443", ""},
        {"s3.eu-central-1.amazonaws.com:443", ""},
        {"S3.EU-CENTRAL-1.AMAZONAWS.COM", ""},
        {"nyc3.example.com", ""},
        {"s3.dualstack.amazonaws.com", "dualstack"},
    };
    for (const auto& c : cases) EXPECT_EQ(regionOfHost(c.host), c.region) << c.host;
}

// The port counts as part of the compared text, so "s3.amazonaws.com:443" is generic although the
// bare host is Amazon's. That also changes the addressing: such an endpoint gets path-style URLs
// and its region no longer alters the host.
TEST(EndpointKind, IsDecidedFromTheHostWithItsPort) {
    EXPECT_EQ(endpointKindOf("s3.amazonaws.com"), EndpointKind::amazonS3);
    EXPECT_EQ(endpointKindOf("s3-external-1.amazonaws.com"), EndpointKind::amazonS3);
    EXPECT_EQ(endpointKindOf("s3.eu-west-2.amazonaws.com"), EndpointKind::amazonS3);
    EXPECT_EQ(endpointKindOf("s3.amazonaws.com:443"), EndpointKind::generic);
    EXPECT_EQ(endpointKindOf("S3.amazonaws.com"), EndpointKind::generic);
    EXPECT_EQ(endpointKindOf("storage.googleapis.com"), EndpointKind::googleCloudStorage);
    EXPECT_EQ(endpointKindOf("storage.googleapis.com:443"), EndpointKind::generic);
    EXPECT_EQ(endpointKindOf("127.0.0.1"), EndpointKind::generic);
}

// Hosts can't be composed from one pattern: us-east-1 has no region in its host, and
// cn-northwest-1 takes a dot and another suffix. A region outside the table, such as eu-north-1 or
// the empty one, falls back to s3.amazonaws.com.
TEST(AmazonS3HostForRegion, UsesTheRegionHostTable) {
    EXPECT_EQ(amazonS3HostForRegion("us-east-1"), "s3.amazonaws.com");
    EXPECT_EQ(amazonS3HostForRegion("eu-central-1"), "s3-eu-central-1.amazonaws.com");
    EXPECT_EQ(amazonS3HostForRegion("us-gov-west-1"), "s3-us-gov-west-1.amazonaws.com");
    EXPECT_EQ(amazonS3HostForRegion("cn-northwest-1"), "s3.cn-northwest-1.amazonaws.com.cn");
    EXPECT_EQ(amazonS3HostForRegion("eu-north-1"), "s3.amazonaws.com");
    EXPECT_EQ(amazonS3HostForRegion(""), "s3.amazonaws.com");
}

// A wildcard certificate covers a single label, so "my.media" in front of the host would fail the
// TLS name check. The dot therefore matters under https and not under http, as the last
// expectation shows.
TEST(UsesVirtualHostStyle, OnlyForKnownServicesAndSpacesWithoutDots) {
    Endpoint generic{"https", "nyc3.example.com"};
    Endpoint amazon{"https", "s3.amazonaws.com"};
    Endpoint google{"https", "storage.googleapis.com"};
    EXPECT_FALSE(usesVirtualHostStyle(generic, "media"));
    EXPECT_TRUE(usesVirtualHostStyle(amazon, "media"));
    EXPECT_TRUE(usesVirtualHostStyle(google, "media"));
    EXPECT_FALSE(usesVirtualHostStyle(amazon, "my.media"));
    EXPECT_FALSE(usesVirtualHostStyle(google, "my.media"));
    EXPECT_FALSE(usesVirtualHostStyle(amazon, ""));
    EXPECT_TRUE(usesVirtualHostStyle(Endpoint{"http", "s3.amazonaws.com"}, "my.media"));
}

// Each row runs the style choice and the URL building together. For s3.amazonaws.com with
// eu-west-1, the host becomes s3-eu-west-1.amazonaws.com and "media." goes in front. The
// eu-north-1 row loses its region because the table lacks it, while the fips host is kept as
// given. A port is dropped when it is empty or the default of the scheme, so ":80" stays under
// https.
TEST(BuildTargetUrl, AddressesEachKindOfEndpoint) {
    struct Case {
        Endpoint endpoint;
        const char* space;
        const char* object;
        // Changes the host in Amazon rows; the generic and Google rows keep theirs whatever stands
        // here.
        const char* region;
        QueryValues query;
        const char* url;
    };
    const Case cases[] = {
        {{"https", "nyc3.example.com"}, "media", "photo 1.jpg", "us-east-1", {}, "https://nyc3.example.com/media/photo%201.jpg"},
        {{"https", "nyc3.example.com:443"}, "media", "a", "", {}, "https://nyc3.example.com/media/a"},
        {{"https", "nyc3.example.com:80"}, "media", "a", "", {}, "https://nyc3.example.com:80/media/a"},
        {{"http", "nyc3.example.com:80"}, "media", "a", "", {}, "http://nyc3.example.com/media/a"},
        {{"https", "nyc3.example.com:"}, "media", "a", "", {}, "https://nyc3.example.com/media/a"},
        {{"https", "[::1]:80"}, "media", "a", "", {}, "https://[::1]:80/media/a"},
        {{"https", "[::1]:443"}, "media", "a", "", {}, "https://[::1]/media/a"},
        {{"https", "nyc3.example.com"}, "media", "", "", {}, "https://nyc3.example.com/media/"},
        {{"https", "nyc3.example.com"}, "media", "a+b/c", "", {{"uploadId", {"x/y"}}, {"partNumber", {"3"}}},
         "https://nyc3.example.com/media/a%2Bb/c?partNumber=3&uploadId=x%2Fy"},
        {{"https", "s3.amazonaws.com"}, "media", "a", "eu-west-1", {}, "https://media.s3-eu-west-1.amazonaws.com/a"},
        {{"https", "s3.eu-central-1.amazonaws.com"}, "media", "a", "eu-central-1", {},
         "https://media.s3-eu-central-1.amazonaws.com/a"},
        {{"https", "s3.eu-north-1.amazonaws.com"}, "media", "a", "eu-north-1", {}, "https://media.s3.amazonaws.com/a"},
        {{"https", "s3-fips-us-gov-west-1.amazonaws.com"}, "media", "a", "us-gov-west-1", {},
         "https://media.s3-fips-us-gov-west-1.amazonaws.com/a"},
        {{"https", "s3.amazonaws.com"}, "my.media", "a", "us-east-1", {}, "https://s3.amazonaws.com/my.media/a"},
        {{"https", "s3.amazonaws.com:443"}, "media", "a", "eu-west-1", {}, "https://s3.amazonaws.com/media/a"},
        {{"https", "storage.googleapis.com"}, "media", "a b", "us-east-1", {}, "https://media.storage.googleapis.com/a%20b"},
    };
    for (const auto& c : cases) {
        bool virtualHost = usesVirtualHostStyle(c.endpoint, c.space);
        auto url = buildTargetUrl(c.endpoint, c.space, c.object, c.region, virtualHost, c.query);
        ASSERT_TRUE(url.ok()) << c.url << ": " << url.failure().text();
        EXPECT_EQ(url->text(), c.url);
    }
}

// The style is forced to virtual host here. The colon then lands in the host, and what follows it
// is read as a port that isn't a number.
TEST(BuildTargetUrl, RefusesASpaceWithAColonInTheHost) {
    auto url = buildTargetUrl({"https", "s3.amazonaws.com"}, "my:space", "a", "us-east-1", true, {});
    ASSERT_FALSE(url.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the parser's reason open.
    EXPECT_EQ(url.failure().text().rfind("parse https://my:space.s3.amazonaws.com/a: ", 0), 0u)
        << url.failure().text();
    EXPECT_EQ(toServiceError(url.failure()).code, "");
}

// A slash stays in an object name but becomes %2F in a query. Dot segments are not resolved, since
// they are part of the object's name. Query names come out in byte order, "B" before "b", while
// the values of one name keep theirs; a name without values writes nothing.
TEST(Encodings, EscapeObjectNamesAndQueries) {
    EXPECT_EQ(encodeObjectName("AZaz09-._~/"), "AZaz09-._~/");
    EXPECT_EQ(encodeObjectName("a b+c"), "a%20b%2Bc");
    EXPECT_EQ(encodeObjectName("\xC3\xBC"), "%C3%BC");
    EXPECT_EQ(encodeObjectName("../x/./%"), "../x/./%25");
    EXPECT_EQ(encodeQuery({{"uploadId", {"a/b c"}}, {"partNumber", {"1"}}}), "partNumber=1&uploadId=a%2Fb%20c");
    EXPECT_EQ(encodeQuery({{"uploads", {""}}}), "uploads=");
    EXPECT_EQ(encodeQuery({{"b", {"2", "1"}}, {"a", {}}, {"B", {"x"}}}), "B=x&b=2&b=1");
}

// Holds for a linux build on amd64; another platform needs another expected text.
TEST(UserAgent, NamesTheBuildsPlatform) {
    EXPECT_EQ(userAgentText(), "tarnbeck (linux; amd64) tarnbeck/" TARNBECK_VERSION);
}

TEST(StorageClient, SharesItsRandomSourceBetweenThreads) {
    StorageClient client({"https", "nyc3.example.com"}, {"a", "b"}, nullptr);
    std::vector<std::thread> threads;
    // Sized before the threads start, so each can append to its own inner vector without a lock
    // and the client is the one thing they share.
    std::vector<std::vector<double>> draws(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) draws[t].push_back(client.nextRandom());
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<double> distinct;
    for (const auto& list : draws) {
        for (double d : list) {
            EXPECT_GE(d, 0.0);
            EXPECT_LT(d, 1.0);
            distinct.insert(d);
        }
    }
    // 4000 draws are made; the margin allows for a few equal values by chance, while threads
    // repeating each other's draws would fall far below it.
    EXPECT_GT(distinct.size(), 3990u);
}

TEST(StorageClient, FixesItsRegionAndSignatureKindAtSetUp) {
    StorageClient amazon({"https", "s3.eu-west-2.amazonaws.com"}, {"a", "b"}, nullptr);
    EXPECT_EQ(amazon.fixedRegion(), "eu-west-2");
    EXPECT_EQ(amazon.signatureKind(), SignatureKind::v4);
    StorageClient google({"https", "storage.googleapis.com"}, {"a", "b"}, nullptr);
    EXPECT_EQ(google.fixedRegion(), "");
    EXPECT_EQ(google.signatureKind(), SignatureKind::v2);
    // Replacing the endpoint changes the host but not the signature kind, which stays v2 although
    // the new host is not Google's.
    google.replaceEndpoint({"https", "elsewhere.example.com"});
    EXPECT_EQ(google.signatureKind(), SignatureKind::v2);
    EXPECT_EQ(google.endpoint().host, "elsewhere.example.com");
}

}  // namespace
}  // namespace objstore
