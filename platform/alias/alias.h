// The alias registry: hands out integer handles for objects and resolves them until they are
// released. A handle is never reused while registered, and not soon after (handles count up
// and skip those still in use). Safe from any thread.
#ifndef ORVANE_PLATFORM_ALIAS_H
#define ORVANE_PLATFORM_ALIAS_H

// Registers `object` and stores its new handle (never 0) in `handle`. Returns 0, or 7 when
// no handle can be had.
int Alias_Reserve(void* object, unsigned int* handle);

// The object registered under `handle`, or null when there is none.
void* Alias_Convert(unsigned int handle);

// Releases `handle`. Returns 0, or 5 when it is not registered.
int Alias_Release(unsigned int handle);

#endif
