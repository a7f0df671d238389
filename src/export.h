// Visibility of the library's seven entry points; everything else is hidden.
#ifndef KELMORA_EXPORT_H
#define KELMORA_EXPORT_H

#if defined(_WIN32)
#define KELMORA_EXPORT __declspec(dllexport)
#else
#define KELMORA_EXPORT __attribute__((visibility("default")))
#endif

#endif
