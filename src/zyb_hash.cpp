// Hashing: GOST R 34.11-94 digests through the engine of a container's crypto slot, one-shot or
// streamed. The streamed state of a slot lives in its crypto-slot entry (h_context).
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <climits>

#include "zyb_hash.h"
#include "zyb_slots.h"
#include "zyb_store.h"

namespace {

// Digest pieces handed to OpenSSL. The engine digest gathers the data until the final (the token
// sees it there) and logs each piece it takes: pieces of 1 MiB keep its records and their cost
// to a few per call where pieces of 1 KiB would cost three records for every KiB hashed.
const size_t kPiece = 1024 * 1024;
// The engine counts a digest's data in a signed 32-bit value.
const uint64_t kMaxDigestData = static_cast<uint64_t>(INT_MAX);

// Parses the container without a PIN and runs make_hash; logs the slot out afterwards when asked.
int run_hash(const zyb_wchar_t *container_id, const unsigned char *data, size_t data_len, unsigned char **out,
             size_t *out_len, int stages, int encode_to_base64, bool logout) {
  zyb_container_ctx ctx;
  if (int result = check_container_name_w(container_id, &ctx, nullptr)) return result;
  ENGINE *engine = nullptr;
  const int result = make_hash(&ctx, data, data_len, out, out_len, stages, encode_to_base64, false, &engine);
  if (logout) zyb_logout_if_asked(container_id, &ctx, engine);
  return result;
}

}  // namespace

namespace {

// The deleter of a digest record's handle in its slot entry (the handle has let it go already).
void release_h_context(h_context *record) { zyb_h_context_free(&record); }

}  // namespace

int zyb_h_context(const zyb_container_ctx *ctx, h_context **out, int do_init) {
  zyb_debug("func: zyb_h_context");
  return zyb_slot_record(ctx, &zyb_crypto_slot::h_context, release_h_context, do_init, out,
                         {"found cached engine %s at ", "releazing hash context before initializing", nullptr,
                          "zyb_h_context result [%d]"});
}

void zyb_h_context_free(h_context **h) {
  zyb_debug("func: zyb_h_context_free");
  if (h == nullptr || *h == nullptr) {
    zyb_debug("nothing to free");
    return;
  }
  h_context *record = *h;
  EVP_MD_CTX_free(record->md_ctx);  // also gives back the engine reference of the digest
  for (int i = 0; i < zyb_crypto_slots_count; ++i) {
    if (zyb_crypto_slots[i].h_context.get() == record) zyb_crypto_slots[i].h_context.release();
  }
  zyb_mem_free(record);
  *h = nullptr;
  zyb_debug("zyb_h_context_free result NULL");
}

namespace {

// The stages of one call on the slot's digest h. *keep tells whether h stays for a later call:
// after a stage without the final, and after an update that the engine's count refuses before
// anything was fed; otherwise the call ends the digest.
int hash_stages(ENGINE *engine, h_context *h, const unsigned char *data, size_t data_len, unsigned char **out,
                size_t *out_len, int stages, int encode_to_base64, bool *keep) {
  *keep = false;
  if (stages & ZYB_HASH_STAGE_INIT) {
    zyb_debug("initializing hashing");
    h->encode_to_base64 = encode_to_base64;
    h->fed = 0;
    h->md_ctx = EVP_MD_CTX_new();
    if (h->md_ctx == nullptr) {
      zyb_error("EVP_MD_CTX_new failed");
      return ZYB_ERR_FAILED;
    }
    const EVP_MD *md = ENGINE_get_digest(engine, NID_id_GostR3411_94);
    if (md == nullptr) {
      zyb_error("No such digest");
      return ZYB_ERR_FAILED;
    }
    if (EVP_DigestInit_ex(h->md_ctx, md, engine) != 1) {
      zyb_error("EVP_DigestInit_ex failed");
      return ZYB_ERR_FAILED;
    }
  } else if (h->md_ctx == nullptr) {
    // No digest was started on this slot (never, or it already ended).
    zyb_error("Incorrect hash context");
    return ZYB_ERR_HASH_CONTEXT;
  }

  if (stages & ZYB_HASH_STAGE_UPDATE) {
    if (h->fed + data_len > kMaxDigestData) {
      // The digest's data would not fit the engine's count; a started digest stays as it is.
      zyb_error("bad param");
      *keep = (stages & ZYB_HASH_STAGE_INIT) == 0;
      return ZYB_ERR_PARAM;
    }
    // Pieces of at most kPiece bytes; a length that is a multiple of kPiece (0 included) ends
    // with an empty piece.
    size_t done = 0;
    for (;;) {
      size_t piece = data_len - done < kPiece ? data_len - done : kPiece;
      if (EVP_DigestUpdate(h->md_ctx, data + done, piece) != 1) {
        zyb_error("EVP_DigestUpdate failed");
        return ZYB_ERR_FAILED;
      }
      done += piece;
      if (piece < kPiece) break;
    }
    h->fed += data_len;
  }

  if ((stages & ZYB_HASH_STAGE_FINAL) == 0) {
    *keep = true;
    return 0;
  }
  zyb_debug("finalizing hashing");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_DigestFinal_ex(h->md_ctx, digest, &digest_len) != 1 || digest_len != ZYB_HASH_LEN) {
    zyb_error("EVP_DigestFinal_ex failed");
    return ZYB_ERR_FAILED;
  }
  int result = 0;
  if (h->encode_to_base64 == 1) {
    char *text = nullptr;
    size_t text_len = 0;
    result = zyb_encode64(digest, digest_len, &text, &text_len);
    if (result != 0) {
      zyb_error("zyb_encode64 failed");
    } else {
      *out = reinterpret_cast<unsigned char *>(text);
      *out_len = text_len;
    }
  } else if (unsigned char *copy = static_cast<unsigned char *>(zyb_mem_alloc(digest_len))) {
    memcpy(copy, digest, digest_len);
    *out = copy;
    *out_len = digest_len;
  } else {
    zyb_error("Malloc Error");
    result = ZYB_ERR_MEMORY;
  }
  OPENSSL_cleanse(digest, sizeof(digest));
  return result;
}

}  // namespace

int make_hash(const zyb_container_ctx *ctx, const unsigned char *data, size_t data_len, unsigned char **out,
              size_t *out_len, int stages, int encode_to_base64, bool without_pin, ENGINE **engine) {
  return zyb_traced("make_hash", [&] {
    if ((stages & ZYB_HASH_STAGE_UPDATE) && (data == nullptr || data_len > kMaxDigestData)) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    if ((stages & ZYB_HASH_STAGE_FINAL) && (out == nullptr || out_len == nullptr)) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    zyb_init_openssl();
    if (*engine == nullptr) {
      if (int result = zyb_engine(ctx, engine, without_pin)) {
        *engine = nullptr;
        return result;
      }
    }
    h_context *h = nullptr;
    if (int result = zyb_h_context(ctx, &h, (stages & ZYB_HASH_STAGE_INIT) ? 1 : 0)) return result;
    bool keep = false;
    const int result = hash_stages(*engine, h, data, data_len, out, out_len, stages, encode_to_base64, &keep);
    if (!keep) {
      // The digest ends here; a failure leaves nothing in OpenSSL's error queue.
      if (result != 0) ERR_clear_error();
      zyb_h_context_free(&h);
    }
    return result;
  });
}

int zyb_hash(const zyb_wchar_t *container_id, const unsigned char *data, size_t data_len, int encode_to_base64,
             unsigned char **out, size_t *out_len) {
  return zyb_entry<zyb_on_token_loss::repeat>("zyb_hash", [&] {
    if (container_id == nullptr || data == nullptr || out == nullptr || out_len == nullptr) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    if (data_len > kMaxDigestData) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    return run_hash(container_id, data, data_len, out, out_len,
                    ZYB_HASH_STAGE_INIT | ZYB_HASH_STAGE_UPDATE | ZYB_HASH_STAGE_FINAL, encode_to_base64, false);
  });
}

int zyb_hash_parsed(const zyb_container_ctx *ctx, ENGINE *engine, const unsigned char *data, size_t data_len,
                    int encode_to_base64, unsigned char **out, size_t *out_len) {
  return zyb_traced("zyb_hash", [&] {
    if (ctx == nullptr || data == nullptr || out == nullptr || out_len == nullptr || data_len > kMaxDigestData) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    // zyb_hash parses the id without a PIN: the same context, its engine selected without one.
    return make_hash(ctx, data, data_len, out, out_len,
                     ZYB_HASH_STAGE_INIT | ZYB_HASH_STAGE_UPDATE | ZYB_HASH_STAGE_FINAL, encode_to_base64, true,
                     &engine);
  });
}

int zyb_hash_init(const zyb_wchar_t *container_id, int encode_to_base64) {
  return zyb_entry<zyb_on_token_loss::repeat>("zyb_hash_init", [&] {
    if (container_id == nullptr) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    return run_hash(container_id, nullptr, 0, nullptr, nullptr, ZYB_HASH_STAGE_INIT, encode_to_base64, false);
  });
}

int zyb_hash_update(const zyb_wchar_t *container_id, const unsigned char *data, size_t data_len) {
  return zyb_entry<zyb_on_token_loss::report>("zyb_hash_update", [&] {
    if (container_id == nullptr || data == nullptr || data_len > kMaxDigestData) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    return run_hash(container_id, data, data_len, nullptr, nullptr, ZYB_HASH_STAGE_UPDATE, 0, false);
  });
}

int zyb_hash_final(const zyb_wchar_t *container_id, unsigned char **out, size_t *out_len) {
  return zyb_entry<zyb_on_token_loss::report>("zyb_hash_final", [&] {
    if (container_id == nullptr || out == nullptr || out_len == nullptr) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    return run_hash(container_id, nullptr, 0, out, out_len, ZYB_HASH_STAGE_FINAL, 0, true);
  });
}
