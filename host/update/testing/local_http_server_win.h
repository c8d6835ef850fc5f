// A small HTTP server on 127.0.0.1 for tests: one connection at a time, each answered with the
// response the test set, or, with an empty one, accepted and held silent until the server goes.
// Header-only; link ws2_32.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>

namespace quillspring {

class LocalHttpServer {
public:
    LocalHttpServer() {
        WSADATA data;
        EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        int size = sizeof(address);
        EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size), 0);
        port_ = ntohs(address.sin_port);
        EXPECT_EQ(listen(listener_, 4), 0);
        thread_ = std::thread([this] { Serve(); });
    }
    ~LocalHttpServer() {
        stopping_ = true;
        closesocket(listener_); // wakes the accept
        SetEvent(release_silent_);
        thread_.join();
        CloseHandle(release_silent_);
        WSACleanup();
    }

    // The next answer: a whole HTTP response, or empty to accept and say nothing.
    void Answer(std::string response) {
        std::lock_guard lock(mutex_);
        response_ = std::move(response);
    }
    std::string LastRequest() {
        std::lock_guard lock(mutex_);
        return request_;
    }
    std::string Url(const char* path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    static std::string Ok(const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }

private:
    void Serve() {
        while (!stopping_) {
            const SOCKET client = accept(listener_, nullptr, nullptr);
            if (client == INVALID_SOCKET) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const int got = recv(client, buffer, sizeof(buffer), 0);
                if (got <= 0) break;
                request.append(buffer, static_cast<size_t>(got));
            }
            std::string response;
            {
                std::lock_guard lock(mutex_);
                request_ = request;
                response = response_;
            }
            if (response.empty()) {
                WaitForSingleObject(release_silent_, INFINITE);
            } else {
                send(client, response.data(), static_cast<int>(response.size()), 0);
                shutdown(client, SD_SEND);
            }
            closesocket(client);
        }
    }

    SOCKET listener_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    HANDLE release_silent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::mutex mutex_;
    std::string response_;
    std::string request_;
    std::thread thread_; // last, so that it is joined before the rest goes
};

} // namespace quillspring
