// Owning pointers for OpenSSL objects: one deleter that knows each type's free function.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace quillon {

// One function object with an overload per OpenSSL type: unique_ptr calls it with its own pointer
// type, so overload resolution picks the matching free function. A type with no overload here
// fails to compile as an OpensslPtr.
struct OpensslFree {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  // pop_free frees each extension in the stack and then the stack itself, so the stack owns its
  // entries.
  void operator()(STACK_OF(X509_EXTENSION) * p) const { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
};

// Usable only for the types listed in OpensslFree; any other T has no deleter overload.
template <class T>
using OpensslPtr = std::unique_ptr<T, OpensslFree>;

}  // namespace quillon
