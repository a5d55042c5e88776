#pragma once

#include <openssl/evp.h>

#include <string>

namespace devstack {

// A key as PEM texts: the private half as in Google's service-account files
// (PKCS#8), the public half for FakeOAuthToken::trust.
struct PemKeyPair {
    std::string private_pem;
    std::string public_pem;
};

// Takes the key over and frees it.
PemKeyPair pem_key_pair(EVP_PKEY* key);
// A fresh RSA key of 2048 bits.
PemKeyPair make_rsa_key_pair();
// A port on 127.0.0.1 that nobody listens on right now (for servers that need
// a fixed port, such as the Spotify sign-in's redirect listener).
int free_loopback_port();

}  // namespace devstack
