// Helpers for the client's tests.
#include "pg/fakes/client_util.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace kvtest::pgclient {

kv::pg::TlsConnector load_connector(const std::string& pem_path) {
    BIO* bio = BIO_new_file(pem_path.c_str(), "r");
    if (!bio) throw std::runtime_error("cannot open " + pem_path);
    std::vector<X509*> certs;
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(c);
    BIO_free(bio);
    auto tls = kv::pg::TlsConnector::from_x509(certs);
    for (X509* c : certs) X509_free(c);
    if (!tls) throw std::runtime_error(tls.error().full());
    return *tls;
}

kv::pg::ConnConfig config(const std::string& text) {
    auto cfg = kv::pg::parse_conninfo(text);
    if (!cfg) throw std::runtime_error("parse_conninfo: " + cfg.error().full());
    return *cfg;
}

void spawn_driver(asio::any_io_executor ex, kv::pg::Driver driver, std::shared_ptr<kv::pg::PgResult<void>> ended) {
    asio::co_spawn(
        ex,
        [d = std::move(driver), ended]() mutable -> asio::awaitable<void> {
            auto r = co_await d.run();
            if (ended) *ended = std::move(r);
        },
        asio::detached);
}

}  // namespace kvtest::pgclient
