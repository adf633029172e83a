// A buffer that the core library hands out, owned by the plug-in's code until it goes out of scope.
#pragma once

#include "zyb.h"

namespace zybplugin {

// A buffer handed out by the core library, released with zyb_free.
template <class T>
struct CoreBuffer {
  T *data = nullptr;
  ~CoreBuffer() { zyb_free(reinterpret_cast<void **>(&data)); }
  CoreBuffer() = default;
  CoreBuffer(const CoreBuffer &) = delete;
  CoreBuffer &operator=(const CoreBuffer &) = delete;
};

}  // namespace zybplugin
