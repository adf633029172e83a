// Buffers handed out by the library, BIO and file reading, Base64 without line breaks, ASN.1
// objects from OID texts, trimming and paths beside the library's own file.
#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <climits>
#include <cstdio>
#include <string>

#include "platform/module.h"
#include "zyb_internal.h"

void zyb_free(void **buffer) {
  if (buffer == nullptr || *buffer == nullptr) return;
  zyb_mem_free(*buffer);
  *buffer = nullptr;
}

bool zyb_bio_read_failed(BIO *bio) {
  if (bio == nullptr || BIO_method_type(bio) != BIO_TYPE_FILE) return false;
  FILE *file = nullptr;
  return BIO_get_fp(bio, &file) > 0 && file != nullptr && ferror(file) != 0;
}

int zyb_read_from_BIO_block(BIO *bio, unsigned char **buf, size_t *len, int block) {
  if (bio == nullptr || buf == nullptr || len == nullptr || block < 1) return ZYB_ERR_PARAM;
  *buf = nullptr;
  *len = 0;
  unsigned char *data = nullptr;
  size_t used = 0;
  size_t capacity = 0;
  for (;;) {
    // Room for one more block; grow geometrically so that large sources are not copied over
    // and over.
    if (capacity - used < static_cast<size_t>(block)) {
      size_t wanted = used + static_cast<size_t>(block);
      if (wanted < used * 2) wanted = used * 2;
      unsigned char *grown = wanted < used ? nullptr : static_cast<unsigned char *>(zyb_mem_realloc(data, wanted));
      if (grown == nullptr) {
        zyb_error("malloc failed in zyb_read_from_BIO_block");
        zyb_mem_free(data);
        return ZYB_ERR_MEMORY;
      }
      data = grown;
      capacity = wanted;
    }
    const int n = BIO_read(bio, data + used, block);
    if (n > 0) {
      used += static_cast<size_t>(n);
      continue;
    }
    // No more bytes. That is the end of the data only when the source says so (a memory BIO
    // answers a read at its end with -1, a file with 0); anything else, and a file whose read
    // failed on the way (a disk, a share or a stick that fails: the C library hands out the bytes
    // it read before), is an error, and nothing read counts.
    if (!BIO_eof(bio) || zyb_bio_read_failed(bio)) {
      zyb_error("BIO_read failed in zyb_read_from_BIO_block");
      zyb_mem_free(data);
      return ZYB_ERR_FAILED;
    }
    break;
  }
  if (used == 0) {
    zyb_mem_free(data);
    return 0;
  }
  unsigned char *exact = static_cast<unsigned char *>(zyb_mem_realloc(data, used));
  *buf = exact != nullptr ? exact : data;
  *len = used;
  return 0;
}

int zyb_read_from_BIO(BIO *bio, unsigned char **buf, size_t *len) {
  return zyb_read_from_BIO_block(bio, buf, len, ZYB_READ_BLOCK_SIZE);
}

namespace {

// The whole file `name` through the file BIO. 0, ZYB_ERR_FAILED or ZYB_ERR_MEMORY.
int read_file_bio(BIO *bio, const char *name, unsigned char **buf, size_t *len) {
  if (BIO_read_filename(bio, name) <= 0) {
    zyb_error("BIO_read_filename failed");
    return ZYB_ERR_FAILED;
  }
  zyb_debug("BIO_read_filename done");
  return zyb_read_from_BIO(bio, buf, len);
}

}  // namespace

int zyb_load_data_from_file(const char *name, unsigned char **buf, size_t *len) {
  return zyb_traced("zyb_load_data_from_file", [&] {
    if (name == nullptr || buf == nullptr || len == nullptr) {
      zyb_error("bad input ");
      return ZYB_ERR_PARAM;
    }
    zyb_debug("file name is %s", name);
    platform::bio_ptr bio(BIO_new(BIO_s_file()));
    if (!bio) {
      zyb_error("BIO_new failed");
      return ZYB_ERR_FAILED;
    }
    zyb_debug("BIO_new(BIO_s_file()) done");
    const int result = read_file_bio(bio.get(), name, buf, len);
    bio.reset();
    zyb_debug("BIO_free done");
    return result;
  });
}

int zyb_encode64(const unsigned char *data, size_t data_len, char **out_text, size_t *out_len) {
  return zyb_entry<zyb_on_token_loss::report>("zyb_encode64", [&] {
    if (data_len > INT_MAX) {
      // OpenSSL's BIO takes an int length; a longer input would be cut silently.
      zyb_error("bad input");
      return ZYB_ERR_PARAM;
    }
    zyb_debug("to_encode_len: %d", static_cast<int>(data_len));
    if (data == nullptr || out_text == nullptr || out_len == nullptr || data_len == 0) {
      zyb_error("bad input");
      return ZYB_ERR_PARAM;
    }
    // The Base64 filter over a memory sink; the chain is freed as one.
    platform::bio_ptr chain(BIO_new(BIO_f_base64()));
    BIO *mem = BIO_new(BIO_s_mem());
    if (!chain || mem == nullptr) {
      BIO_free(mem);
      return ZYB_ERR_FAILED;
    }
    BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO_push(chain.get(), mem);
    BUF_MEM *encoded = nullptr;
    if (BIO_write(chain.get(), data, static_cast<int>(data_len)) != static_cast<int>(data_len) ||
        BIO_flush(chain.get()) != 1 || BIO_get_mem_ptr(mem, &encoded) != 1 || encoded == nullptr)
      return ZYB_ERR_FAILED;
    char *text = static_cast<char *>(zyb_mem_alloc(encoded->length + 1));
    if (text == nullptr) return ZYB_ERR_MEMORY;
    memcpy(text, encoded->data, encoded->length);
    text[encoded->length] = '\0';
    *out_text = text;
    *out_len = encoded->length;
    zyb_debug("encoded_len: %d", static_cast<int>(encoded->length));
    return 0;
  });
}

namespace {

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes Base64 characters (alphabet and "=" only) into out, which holds at least len bytes.
// "=" may only end the text, one or two of them, completing the last group of four; without
// padding a last group of 2 or 3 characters is decoded fully. Returns the byte count or -1.
long long decode_base64_strict(const unsigned char *text, size_t len, unsigned char *out) {
  size_t pad = 0;
  while (pad < len && text[len - 1 - pad] == '=') ++pad;
  size_t data_chars = len - pad;
  if (pad > 2) return -1;
  if (data_chars % 4 == 1) return -1;
  if (pad > 0 && (data_chars + pad) % 4 != 0) return -1;
  size_t n = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_chars; ++i) {
    int v = base64_value(text[i]);
    if (v < 0) return -1;  // an inner "="
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<unsigned char>((acc >> bits) & 0xFF);
    }
  }
  return static_cast<long long>(n);
}

}  // namespace

int zyb_decode64(const char *text, size_t text_len, unsigned char **out_data, size_t *out_len) {
  return zyb_entry<zyb_on_token_loss::report>("zyb_decode64", [&] {
    if (text_len > INT_MAX) {
      zyb_error("bad input");
      return ZYB_ERR_PARAM;
    }
    zyb_debug("to_decode_len: %d", static_cast<int>(text_len));
    if (text == nullptr || out_data == nullptr || out_len == nullptr || text_len == 0) {
      zyb_error("bad input");
      return ZYB_ERR_PARAM;
    }
    // Keep the Base64 characters only (line breaks, blanks and any other byte are dropped).
    const zyb_buffer kept(static_cast<unsigned char *>(zyb_mem_alloc(text_len)));
    if (!kept) return ZYB_ERR_MEMORY;
    size_t k = 0;
    for (size_t i = 0; i < text_len; ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (base64_value(c) >= 0 || c == '=') kept.get()[k++] = c;
    }
    zyb_buffer data(static_cast<unsigned char *>(zyb_mem_calloc(k, 1)));
    if (!data) return ZYB_ERR_MEMORY;
    const long long decoded = decode_base64_strict(kept.get(), k, data.get());
    if (decoded < 0) {
      zyb_error("bad base64 input");
      return ZYB_ERR_BASE64;
    }
    *out_data = data.release();
    *out_len = static_cast<size_t>(decoded);
    zyb_debug("decoded_len: %d", static_cast<int>(decoded));
    return 0;
  });
}

ASN1_OBJECT *create_object_from_string(const char *text) {
  zyb_debug("func: create_object_from_string");
  if (text == nullptr) {
    zyb_error("bad input");
    return nullptr;
  }
  zyb_debug("string to convert: %s", text);
  int nid = OBJ_ln2nid(text);
  if (nid != NID_undef) {
    zyb_debug("  OBJ_ln2nid was successful");
    ASN1_OBJECT *object = OBJ_nid2obj(nid);
    if (object == nullptr) {
      zyb_error("OBJ_nid2obj failed");
      return nullptr;
    }
    zyb_debug("  OBJ_nid2obj done");
    zyb_debug("create_object_from_string result [ASN1_OBJECT handle]");
    return object;
  }
  zyb_debug("OBJ_ln2nid failed. Trying get object as text OID");
  unsigned char der[1024];
  int der_len = a2d_ASN1_OBJECT(der, sizeof(der), text, -1);
  if (der_len <= 0) {
    zyb_error("a2d_ASN1_OBJECT failed\n");
    return nullptr;
  }
  ASN1_OBJECT *object = ASN1_OBJECT_create(ZYB_TMP_OBJ_NID, der, der_len, "zyb_tmp_obj", "ZYB_TMP_OBJ");
  if (object == nullptr) {
    zyb_error("ASN1_OBJECT_create failed");
    return nullptr;
  }
  zyb_debug("create_object_from_string result [ASN1_OBJECT handle]");
  return object;
}

void zyb_rtrim(char *text, const char *set, uint32_t *len) {
  if (text == nullptr || set == nullptr) return;
  size_t n = len != nullptr ? *len : strlen(text);
  // strchr finds the terminator for a NUL byte, so NUL counts as a member of every set.
  while (n > 0 && strchr(set, text[n - 1]) != nullptr) {
    text[--n] = '\0';
    if (len != nullptr) --*len;
  }
}

std::string zyb_padded_text(const unsigned char *bytes, size_t len) {
  std::string text(reinterpret_cast<const char *>(bytes), len);
  text = text.substr(0, text.find('\0'));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

platform::bio_ptr zyb_memory_bio(const unsigned char *data, size_t len, const char *new_failed) {
  platform::bio_ptr bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    zyb_error("%s", new_failed);
    return nullptr;
  }
  if (len > 0 && BIO_write(bio.get(), data, static_cast<int>(len)) != static_cast<int>(len)) {
    zyb_error("BIO_write failed");
    return nullptr;
  }
  (void)BIO_flush(bio.get());
  return bio;
}

int path_beside_module(char **out, const char *name) {
  if (out == nullptr || name == nullptr) return ZYB_ERR_PARAM;
  // The folder of the loaded library stays what it was when it was loaded: resolved once (every
  // container parse asks for it, and resolving walks the path with a system call per component).
  static std::string dir;
  if (dir.empty()) dir = platform::module_dir_of(reinterpret_cast<const void *>(&path_beside_module));
  if (dir.empty()) return ZYB_ERR_FAILED;
  std::string path = dir + "/" + name;
  char *copy = zyb_mem_strdup(path.c_str());
  if (copy == nullptr) return ZYB_ERR_MEMORY;
  *out = copy;
  return 0;
}
