/*
 * Makes RSA keys as PEM text and finds port numbers for local servers. A key passes from
 * make_rsa_key_pair straight into pem_key_pair, which owns it from then on and turns a failed
 * generation into an exception. Nothing is kept between calls.
 */
#include "devstack/LocalKeys.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace devstack {

PemKeyPair pem_key_pair(EVP_PKEY* key) {
    if (!key) throw std::runtime_error("no key was made");
    auto text = [](BIO* bio) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        std::string s(data, static_cast<size_t>(n));
        BIO_free(bio);
        return s;
    };
    PemKeyPair k;
    BIO* priv = BIO_new(BIO_s_mem());
    const bool priv_ok =
        priv && PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    BIO* pub = BIO_new(BIO_s_mem());
    const bool pub_ok = pub && PEM_write_bio_PUBKEY(pub, key) == 1;
    // The key, and the buffers inside text, are freed before the check that may throw, so a failed
    // write leaks nothing.
    EVP_PKEY_free(key);
    if (priv) k.private_pem = text(priv);
    if (pub) k.public_pem = text(pub);
    if (!priv_ok || !pub_ok) throw std::runtime_error("cannot write the key as PEM");
    return k;
}

PemKeyPair make_rsa_key_pair() { return pem_key_pair(EVP_RSA_gen(2048)); }

int free_loopback_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) throw std::runtime_error("socket failed");
    // The port stays zero, which lets the kernel choose a free one at bind. getsockname then reads
    // the choice back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(s);
    if (!ok) throw std::runtime_error("no free port on 127.0.0.1");
    return ntohs(a.sin_port);
}

}  // namespace devstack
