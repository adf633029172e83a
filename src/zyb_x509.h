// Internal interface of certificates: readers, texts and storing into a key store. Nothing here
// is exported from libzyb.so.
#pragma once

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <cstddef>

#include "kstore.h"
#include "zyb_internal.h"

// Certificate readers; NULL when nothing was read.
X509 *load_x509_from_file_pem(const char *file_name);
X509 *load_x509_from_file_der(const char *file_name);
X509 *load_x509_from_data_pem(const unsigned char *data, size_t len);
X509 *load_x509_from_data_der(const unsigned char *data, size_t len);
// Text of info type 3-9 as UTF-8 (before trimming), written into bio. 0 or ZYB_ERR_FAILED.
int zyb_x509_text_to_bio(X509 *cert, int info_type, BIO *bio);
// Wide text of info type 3-9 into *out (a library allocation), its length in units into *len.
int zyb_x509_text(X509 *cert, int info_type, zyb_wchar_t **out, int *len);
// The subject or issuer name, one "attribute = value\n" line per entry. 0 or ZYB_ERR_FAILED.
int print_dn(BIO *bio, const X509_NAME *name);
// The five texts of a certificate that the listings give (subject, issuer, validity, serial
// number); the first failure is logged and is the result.
int zyb_cert_texts(X509 *cert, zyb_wchar_t **subject, zyb_wchar_t **issuer, zyb_wchar_t **valid_from,
                   zyb_wchar_t **valid_to, zyb_wchar_t **serial_number);
// Writes the certificate into the store, under key_id (NULL or empty: under the key id of the
// matching public key). 0 stored, 1 refused, -1 bad input.
int set_x509_to_store(KSTORE *store, const char *key_id, X509 *cert);
