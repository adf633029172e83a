// faulty_p11.so: a PKCS#11 module for the fuzz targets that passes every call on to the software
// token (softgost.so) and then spoils some of its answers as a script says. The script is the
// fuzz input, handed over through faulty_p11_script() (the target finds it with dlsym on the
// module that the core library loads); each answer that may be spoiled takes the next byte of
// the script, and once the script is used up every answer passes unchanged.
//
// Answers that may be spoiled, and how (never by writing outside what the caller gave):
//   C_GetAttributeValue, per attribute: CK_UNAVAILABLE_INFORMATION with CKR_ATTRIBUTE_TYPE_INVALID
//     or CKR_ATTRIBUTE_SENSITIVE; a length larger than the buffer (or than the value) with
//     CKR_OK; a shorter length; other bytes of another length (written when they fit, else
//     CK_UNAVAILABLE_INFORMATION with CKR_BUFFER_TOO_SMALL; a size query gets that length); an
//     error result
//   C_FindObjects: more objects reported than asked for, fewer, handles of no object, an error
//   C_GetSlotList: more slots reported than the buffer holds, CKR_BUFFER_TOO_SMALL, slots that do
//     not exist, an error
//   C_GetSlotInfo, C_GetTokenInfo: any bytes in the text fields (blank-padded fields without a
//     terminator), other flags, an error
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#define FAULTY_API extern "C" __attribute__((visibility("default")))

namespace {

CK_FUNCTION_LIST *real = nullptr;
CK_FUNCTION_LIST mine;
std::vector<unsigned char> script;
size_t at = 0;

bool more() { return at < script.size(); }
unsigned char next() { return at < script.size() ? script[at++] : 0; }

const CK_RV kErrors[] = {CKR_GENERAL_ERROR,          CKR_DEVICE_ERROR,          CKR_DEVICE_REMOVED,
                         CKR_SESSION_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID, CKR_FUNCTION_FAILED,
                         CKR_BUFFER_TOO_SMALL,       CKR_USER_NOT_LOGGED_IN};
CK_RV error() { return kErrors[next() % (sizeof(kErrors) / sizeof(kErrors[0]))]; }

void fill(unsigned char *field, size_t size) {
  for (size_t i = 0; i < size; ++i) field[i] = more() ? next() : ' ';
}

CK_RV get_attribute_value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE *tmpl, CK_ULONG count) {
  // The room the caller gave, before the token's answer replaces the lengths.
  std::vector<CK_ULONG> room(count);
  for (CK_ULONG i = 0; tmpl != nullptr && i < count; ++i) room[i] = tmpl[i].ulValueLen;
  CK_RV rv = real->C_GetAttributeValue(session, object, tmpl, count);
  if (tmpl == nullptr) return rv;
  for (CK_ULONG i = 0; i < count && more(); ++i) {
    CK_ATTRIBUTE &a = tmpl[i];
    const unsigned char mode = next();
    if (mode < 0x60) continue;
    if (mode < 0x70) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = (mode & 1) ? CKR_ATTRIBUTE_SENSITIVE : CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (mode < 0x80) {
      // More than the caller's buffer (or than the value), with success.
      const CK_ULONG base = a.pValue != nullptr ? room[i] : a.ulValueLen;
      a.ulValueLen = (base == CK_UNAVAILABLE_INFORMATION ? 0 : base) + 1 + next();
      if (rv == CKR_BUFFER_TOO_SMALL) rv = CKR_OK;
    } else if (mode < 0x90) {
      if (a.ulValueLen != CK_UNAVAILABLE_INFORMATION) a.ulValueLen -= std::min<CK_ULONG>(a.ulValueLen, 1 + next());
    } else if (mode < 0xC0) {
      // Other bytes, of a length the script gives (the largest 1 MiB).
      CK_ULONG len = next();
      if (mode >= 0xB8) len = (len << 8) | next();
      if (mode == 0xBF) len = 1 << 20;
      if (a.pValue == nullptr) {
        a.ulValueLen = len;
      } else if (len <= room[i]) {
        fill(static_cast<unsigned char *>(a.pValue), len);
        a.ulValueLen = len;
      } else {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_BUFFER_TOO_SMALL;
      }
    } else if (mode < 0xD0) {
      return error();
    }
  }
  return rv;
}

CK_RV find_objects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE *objects, CK_ULONG max, CK_ULONG *count) {
  CK_RV rv = real->C_FindObjects(session, objects, max, count);
  if (rv != CKR_OK || count == nullptr || objects == nullptr || !more()) return rv;
  const unsigned char mode = next();
  if (mode < 0x80) return rv;
  if (mode < 0xA0) {
    *count = max + 1 + next() % 4;  // more than the caller's array holds, nothing written past it
  } else if (mode < 0xB0) {
    *count -= std::min<CK_ULONG>(*count, 1);
  } else if (mode < 0xD0) {
    const CK_ULONG n = 1 + next() % std::max<CK_ULONG>(max, 1);
    for (CK_ULONG i = 0; i < n && i < max; ++i) objects[i] = 0x7000 + next();
    *count = std::min(n, max);
  } else {
    return error();
  }
  return CKR_OK;
}

CK_RV get_slot_list(CK_BBOOL present, CK_SLOT_ID *list, CK_ULONG *count) {
  const CK_ULONG room = count != nullptr ? *count : 0;
  CK_RV rv = real->C_GetSlotList(present, list, count);
  if (rv != CKR_OK || count == nullptr || !more()) return rv;
  const unsigned char mode = next();
  if (mode < 0x80) return rv;
  if (mode < 0x90) {
    *count = (list != nullptr ? room : *count) + 1 + next() % 4;
  } else if (mode < 0xA0) {
    *count += 1 + next() % 4;
    return list != nullptr ? CKR_BUFFER_TOO_SMALL : CKR_OK;
  } else if (mode < 0xC0) {
    for (CK_ULONG i = 0; list != nullptr && i < *count; ++i) list[i] = next();
  } else {
    return error();
  }
  return CKR_OK;
}

CK_RV get_slot_info(CK_SLOT_ID slot, CK_SLOT_INFO *info) {
  CK_RV rv = real->C_GetSlotInfo(slot, info);
  if (rv != CKR_OK || info == nullptr || !more()) return rv;
  const unsigned char mode = next();
  if (mode < 0x80) return rv;
  if (mode < 0xC0) {
    fill(info->slotDescription, sizeof(info->slotDescription));
    fill(info->manufacturerID, sizeof(info->manufacturerID));
  } else if (mode < 0xE0) {
    info->flags = next();
  } else {
    return error();
  }
  return CKR_OK;
}

CK_RV get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO *info) {
  CK_RV rv = real->C_GetTokenInfo(slot, info);
  if (rv != CKR_OK || info == nullptr || !more()) return rv;
  const unsigned char mode = next();
  if (mode < 0x80) return rv;
  if (mode < 0xC0) {
    fill(info->label, sizeof(info->label));
    fill(info->serialNumber, sizeof(info->serialNumber));
    fill(info->manufacturerID, sizeof(info->manufacturerID));
    fill(info->model, sizeof(info->model));
  } else if (mode < 0xE0) {
    info->flags = (CK_FLAGS(next()) << 16) | (CK_FLAGS(next()) << 8) | next();
  } else {
    return error();
  }
  return CKR_OK;
}

}  // namespace

// The script of the answers to come (copied); an empty one lets every answer pass.
FAULTY_API void faulty_p11_script(const unsigned char *data, size_t size) {
  script.assign(data, data + size);
  at = 0;
}

FAULTY_API CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  if (real == nullptr) {
    const char *path = getenv("SOFTGOST_MODULE");
    void *handle = dlopen(path != nullptr && *path != '\0' ? path : SOFTGOST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return CKR_GENERAL_ERROR;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (get == nullptr || get(&real) != CKR_OK) return CKR_GENERAL_ERROR;
    mine = *real;
    mine.C_GetAttributeValue = get_attribute_value;
    mine.C_FindObjects = find_objects;
    mine.C_GetSlotList = get_slot_list;
    mine.C_GetSlotInfo = get_slot_info;
    mine.C_GetTokenInfo = get_token_info;
  }
  *list = &mine;
  return CKR_OK;
}
