// The alias registry: hands out integer handles for objects and resolves them until they are
// released. A handle is never reused while registered. Handles are drawn at random from 1 to
// 2^31 - 1 (a generator seeded from the system's random source at each start), so that a
// handle a client kept from before a restart is unknown after it, rather than naming whatever
// the new process registered first (a chance of one in two billion per handle then
// registered), and that handles cannot be guessed from one another. Safe from any thread.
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
