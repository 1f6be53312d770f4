// Which OpenGL the web engine would draw the page with. The engine's web
// process renders on the GPU's render node through EGL without a window, so
// EGL is asked the same way: on Mesa's surfaceless platform when it offers
// one, else on the default display. A software renderer there (llvmpipe,
// softpipe, SwiftShader) makes GPU compositing a cost without a gain.

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr unsigned kGLRenderer = 0x1F01;  // GL_RENDERER
using GetString = const unsigned char* (*)(unsigned);

bool hasExtension(const char* list, std::string_view name) {
  std::string_view rest = list ? list : "";
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    if (rest.substr(0, space) == name) return true;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return false;
}

bool isSoftware(std::string_view driver, std::string_view renderer) {
  for (std::string_view name : {"swrast", "kms_swrast", "llvmpipe", "softpipe"}) {
    if (driver == name) return true;
  }
  for (std::string_view name : {"llvmpipe", "softpipe", "SwiftShader", "Software Rasterizer"}) {
    if (renderer.find(name) != std::string_view::npos) return true;
  }
  return false;
}

// GL_RENDERER of a context without a surface, or "" when none can be made.
std::string rendererOf(EGLDisplay display) {
  const char* ext = eglQueryString(display, EGL_EXTENSIONS);
  if (!hasExtension(ext, "EGL_KHR_surfaceless_context") || !hasExtension(ext, "EGL_KHR_no_config_context") ||
      !eglBindAPI(EGL_OPENGL_ES_API)) {
    return {};
  }
  const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  if (context == EGL_NO_CONTEXT) return {};
  std::string out;
  if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
    if (auto get = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"))) {
      if (const unsigned char* text = get(kGLRenderer)) out = reinterpret_cast<const char*>(text);
    }
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  eglDestroyContext(display, context);
  return out;
}

}  // namespace

int keloSoftwareGL(char* renderer, size_t size) {
  auto answer = [&](const std::string& name, bool software) {
    if (renderer && size) std::snprintf(renderer, size, "%s", name.c_str());
    return software ? 1 : 0;
  };
  EGLDisplay display = EGL_NO_DISPLAY;
  if (hasExtension(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_MESA_platform_surfaceless")) {
    if (auto platformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"))) {
      display = platformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    }
  }
  if (display == EGL_NO_DISPLAY) display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return answer("no OpenGL driver", true);

  std::string driver;
  if (hasExtension(eglQueryString(display, EGL_EXTENSIONS), "EGL_MESA_query_driver")) {
    if (auto driverName =
            reinterpret_cast<PFNEGLGETDISPLAYDRIVERNAMEPROC>(eglGetProcAddress("eglGetDisplayDriverName"))) {
      if (const char* name = driverName(display)) driver = name;
    }
  }
  std::string name = rendererOf(display);
  if (name.empty()) {
    const char* vendor = eglQueryString(display, EGL_VENDOR);
    name = vendor ? vendor : "";
  }
  const bool software = isSoftware(driver, name);
  eglTerminate(display);
  eglReleaseThread();
  return answer(name.empty() ? driver : name, software);
}
