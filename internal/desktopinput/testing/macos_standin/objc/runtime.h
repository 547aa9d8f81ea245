// Stand-in for the libobjc runtime lookups the macOS sources use. The
// autorelease pool functions are left out on purpose: the public headers of
// the platform need not declare them, so their callers declare them
// themselves, and standin.cpp defines them.
#ifndef DESKTOPINPUT_STANDIN_OBJC_RUNTIME_H_
#define DESKTOPINPUT_STANDIN_OBJC_RUNTIME_H_

// The platform's headers are C headers; this one keeps their form.
// NOLINTBEGIN(modernize-use-using, modernize-deprecated-headers)

#ifdef __cplusplus
extern "C" {
#endif

typedef struct objc_class* Class;
typedef struct objc_object* id;
typedef struct objc_selector* SEL;

Class objc_getClass(const char* name);
SEL sel_registerName(const char* str);

#ifdef __cplusplus
}  // extern "C"
#endif

// NOLINTEND(modernize-use-using, modernize-deprecated-headers)

#endif  // DESKTOPINPUT_STANDIN_OBJC_RUNTIME_H_
