// Events of a plug-in instance and its window, and the event map of a plug-in class:
//
//   BEGIN_PLUGIN_EVENT_MAP()
//     EVENTTYPE_CASE(FB::MouseDownEvent, onMouseDown, FB::PluginWindow)
//     EVENTTYPE_CASE(FB::AttachedEvent, onWindowAttached, FB::PluginWindow)
//   END_PLUGIN_EVENT_MAP()
//   virtual bool onMouseDown(FB::MouseDownEvent *evt, FB::PluginWindow *window);
//
// A handler answers true when it consumed the event; false lets the browser handle it as usual.
#pragma once

#include <cstdint>

#include "kit/APITypes.h"

namespace FB {

class PluginEvent {
public:
  virtual ~PluginEvent() = default;
  template <class T> bool validType() { return dynamic_cast<T *>(this) != nullptr; }
  template <class T> T *get() { return dynamic_cast<T *>(this); }
};

class MouseEvent : public PluginEvent {
public:
  enum Button { MouseButton_None = 0, MouseButton_Left, MouseButton_Middle, MouseButton_Right };
  MouseEvent(int x, int y, Button button) : m_x(x), m_y(y), m_Btn(button) {}
  int m_x;
  int m_y;
  Button m_Btn;
};
class MouseDownEvent : public MouseEvent {
public:
  using MouseEvent::MouseEvent;
};
class MouseUpEvent : public MouseEvent {
public:
  using MouseEvent::MouseEvent;
};
class MouseMoveEvent : public MouseEvent {
public:
  MouseMoveEvent(int x, int y) : MouseEvent(x, y, MouseButton_None) {}
};
// The browser gave the instance its window, or took it away.
class AttachedEvent : public PluginEvent {};
class DetachedEvent : public PluginEvent {};

class PluginEventSource {
public:
  virtual ~PluginEventSource() = default;
};

// The window of a windowed instance: the browser's native handle (an X window id) and its size.
class PluginWindow : public PluginEventSource {
public:
  PluginWindow(void *handle, int32_t x, int32_t y, uint32_t width, uint32_t height)
      : m_handle(handle), m_x(x), m_y(y), m_width(width), m_height(height) {}
  void *getHandle() const { return m_handle; }
  int32_t getX() const { return m_x; }
  int32_t getY() const { return m_y; }
  uint32_t getWindowWidth() const { return m_width; }
  uint32_t getWindowHeight() const { return m_height; }
  void setGeometry(int32_t x, int32_t y, uint32_t width, uint32_t height) {
    m_x = x;
    m_y = y;
    m_width = width;
    m_height = height;
  }

private:
  void *m_handle;
  int32_t m_x, m_y;
  uint32_t m_width, m_height;
};

} // namespace FB

#define BEGIN_PLUGIN_EVENT_MAP()                                                                   \
  bool HandleEvent(FB::PluginEvent *evt, FB::PluginEventSource *win) override {
#define EVENTTYPE_CASE(eventType, methodName, winType)                                             \
  if (evt->validType<eventType>()) {                                                               \
    if (winType *source = dynamic_cast<winType *>(win))                                            \
      return methodName(evt->get<eventType>(), source);                                            \
    return false;                                                                                  \
  }
#define END_PLUGIN_EVENT_MAP()                                                                     \
  return false;                                                                                    \
  }
