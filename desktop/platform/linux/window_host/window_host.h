#pragma once
// The boundary between KELO and its window module (libkelo-window.so). KELO
// loads the module at run time, so that a machine without GTK or WebKitGTK
// still starts and can say what is missing. Only plain C types cross it.

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Raised whenever a member of KeloWindowHost or its records changes.
#define KELO_WINDOW_HOST_ABI 2

enum KeloOpenResult {
  KELO_OPEN_CLOSED = 0,       // the window was shown and is gone again
  KELO_OPEN_UNAVAILABLE = 1,  // no display to show a window on
  KELO_OPEN_NO_ENGINE = 2,    // the web engine could not be started
  KELO_OPEN_FAILED = 3,       // the window could not be created
};

enum KeloWindowAction {
  KELO_ACTION_MINIMIZE = 1,
  KELO_ACTION_MAXIMIZE = 2,  // toggles between maximised and normal
  KELO_ACTION_CLOSE = 3,
  KELO_ACTION_DRAG = 4,  // a window-manager move under the pointer
};

typedef struct KeloWindowSpec {
  const char* url;         // the page to show
  const char* profileDir;  // the web view's data folder (created by the caller)
  const char* title;
  const char* wmClass;
  const unsigned char* iconPNG;  // may be null
  size_t iconSize;
  int mockMediaDevices;  // nonzero: a stand-in camera and microphone
  int compositing;       // zero: the web view draws without GPU compositing
} KeloWindowSpec;

// Called on the window thread.
typedef struct KeloWindowHooks {
  void* context;
  void (*navigated)(void* context);  // every completed navigation
  void (*timer)(void* context);      // the timer of restartTimer fired
} KeloWindowHooks;

// A finished snapshot: the PNG bytes, or png == NULL when it failed.
typedef void (*KeloSnapshotDone)(void* context, const unsigned char* png, size_t size);

typedef struct KeloWindowHost {
  int abi;
  // Shows the window and runs the main loop on the calling thread until the
  // window is gone. On a result other than KELO_OPEN_CLOSED, error holds a
  // sentence (at most errorSize bytes with its terminator).
  int (*open)(const KeloWindowSpec* spec, const KeloWindowHooks* hooks, char* error, size_t errorSize);

  // Callable from any thread; they never block.
  void (*close)(void);
  void (*status)(int* exists, int* visible);
  int (*action)(int code);  // nonzero when the action was posted

  // Restores and raises a window of class wmClass on the display, if any.
  // Needs no main loop.
  void (*showExisting)(const char* wmClass);

  // Nonzero when the only OpenGL the web engine would draw with is a software
  // renderer (or there is none); renderer then names it (at most size bytes
  // with its terminator). Needs no main loop.
  int (*softwareGL)(char* renderer, size_t size);

  // Window thread only.
  void (*restartTimer)(unsigned milliseconds);
  // Zero when the snapshot could not be requested; otherwise done is called
  // later on the window thread.
  int (*snapshot)(KeloSnapshotDone done, void* context);
} KeloWindowHost;

// The module's one exported symbol.
const KeloWindowHost* kelo_window_host(void);
typedef const KeloWindowHost* (*KeloWindowHostEntry)(void);

#ifdef __cplusplus
}
#endif
