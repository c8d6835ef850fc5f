// HttpGet against a small HTTP server on 127.0.0.1 inside this program.
#include <chrono>
#include <gtest/gtest.h>
#include <string>

#include "host/update/http_get.h"
#include "host/update/testing/local_http_server_win.h"

namespace quillspring {
namespace {

// Checks both what came back and the raw request: the query string survives and the agent name
// given to WinHttpOpen becomes the User-Agent header.
TEST(HttpGet, FetchesAManifestAsQuillSpring) {
    LocalHttpServer server;
    server.Answer(LocalHttpServer::Ok("{\"min_client\": 3}"));
    std::string body, error;
    ASSERT_TRUE(HttpGet(server.Url("/get/quillspring/latest.json?x=1"), body, error)) << error;
    EXPECT_EQ(body, "{\"min_client\": 3}");
    EXPECT_EQ(error, "");
    const std::string request = server.LastRequest();
    EXPECT_EQ(request.rfind("GET /get/quillspring/latest.json?x=1 HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("User-Agent: QuillSpring\r\n"), std::string::npos) << request;
}

TEST(HttpGet, KeepsToTheBodyLimit) {
    LocalHttpServer server;
    std::string body, error;
    // Exactly kHttpGetMaxBody bytes must pass, and one byte more must fail with an empty body.
    server.Answer(LocalHttpServer::Ok(std::string(kHttpGetMaxBody, 'a')));
    ASSERT_TRUE(HttpGet(server.Url("/m"), body, error)) << error;
    EXPECT_EQ(body.size(), kHttpGetMaxBody);
    server.Answer(LocalHttpServer::Ok(std::string(kHttpGetMaxBody + 1, 'a')));
    EXPECT_FALSE(HttpGet(server.Url("/m"), body, error));
    EXPECT_EQ(error, "body too large");
    EXPECT_EQ(body, "");
}

TEST(HttpGet, NamesEachFailure) {
    LocalHttpServer server;
    std::string body, error;
    server.Answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_FALSE(HttpGet(server.Url("/missing"), body, error));
    EXPECT_EQ(error, "HTTP 404");

    // None of these needs a server; each fails before any handle is opened.
    for (const char* url : {"", "not a url", "ftp://127.0.0.1/x"}) {
        EXPECT_FALSE(HttpGet(url, body, error)) << url;
        EXPECT_EQ(error, "bad url") << url;
    }

    // A port nobody listens on (taken from a closed server).
    std::string closed_url;
    {
        // Leaving this scope closes the server, so its port is free and the connection is refused.
        LocalHttpServer gone;
        closed_url = gone.Url("/m");
    }
    EXPECT_FALSE(HttpGet(closed_url, body, error));
    EXPECT_EQ(error.rfind("request failed ", 0), 0u) << error;
}

TEST(HttpGet, ASilentServerTimesOut) {
    LocalHttpServer server;
    // The 1000 ms limit keeps the test short; the 30 s bound below still catches a wait that the
    // time-out does not cut off.
    server.Answer("");
    std::string body, error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(HttpGet(server.Url("/m"), body, error, 1000));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error.rfind("request failed ", 0), 0u) << error;
    // Bounded by the time-out, not by the server.
    EXPECT_LT(waited, std::chrono::seconds(30));
}

} // namespace
} // namespace quillspring
