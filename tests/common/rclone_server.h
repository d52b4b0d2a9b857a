// A private restic REST server for the tests of the off-site copy:
// `rclone serve restic` (Debian rclone) on 127.0.0.1 at a free port, serving
// a store directory the test names, with one user whose password the server
// checks against an htpasswd file made for it (an apr1 hash from
// `openssl passwd`); on request in append-only mode (the server refuses
// every deletion but of locks) and with TLS on a certificate for 127.0.0.1
// made with openssl. Several servers may serve one store, as a backup host
// serves one repository to the pool (append-only) and to its own retention.
// The destructor stops the server and removes its directory.
#ifndef KAVREL_TESTS_COMMON_RCLONE_SERVER_H_
#define KAVREL_TESTS_COMMON_RCLONE_SERVER_H_

#include <string>

#include "common/local_server.h"
#include "common/test_util.h"

namespace kt {

class RcloneServer {
public:
    struct Options {
        bool append_only = false;
        bool tls = false;
        std::string user = "kavrel";
        std::string password = "rest-pass-7f3a";
    };

    RcloneServer(const std::string& store, const Options& options);
    ~RcloneServer() { stop(); }
    RcloneServer(const RcloneServer&) = delete;
    RcloneServer& operator=(const RcloneServer&) = delete;

    // True while the server runs; false when it could not be started (then
    // error() says why) or after stop().
    bool ok() const { return server_.running(); }
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    // "rest:http://USER:PASSWORD@127.0.0.1:PORT/" + path (https with TLS),
    // with another password when one is given.
    std::string url(const std::string& path, const std::string& password = "") const;
    // The server's certificate, which a client takes as its CA (TLS only).
    std::string ca_file() const { return dir_.file("cert.pem"); }
    std::string log() const { return read_file(dir_.file("rclone.log")); }
    void stop() { server_.stop(); }

private:
    bool start(const std::string& store);

    Options options_;
    TempDir dir_;
    std::string error_;
    int port_ = 0;
    ServerProcess server_;
};

}  // namespace kt

#endif  // KAVREL_TESTS_COMMON_RCLONE_SERVER_H_
