// One libpq connection for the yardsticks, opened or the reason why not.
#pragma once

#include <libpq-fe.h>

#include <stdexcept>
#include <string>

namespace kvbench {

inline PGconn* pq_connect(const std::string& conninfo) {
    PGconn* c = PQconnectdb(conninfo.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
        std::string e = PQerrorMessage(c);
        PQfinish(c);
        throw std::runtime_error("libpq connect: " + e);
    }
    return c;
}

// Closed when the value goes.
struct PqConn {
    explicit PqConn(const std::string& conninfo) : c(pq_connect(conninfo)) {}
    ~PqConn() { PQfinish(c); }
    PqConn(const PqConn&) = delete;
    PqConn& operator=(const PqConn&) = delete;
    PGconn* c;
};

}  // namespace kvbench
