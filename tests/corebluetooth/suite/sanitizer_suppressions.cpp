// What the sanitizers are told about the Objective-C libraries under the stand-in (the GNU
// runtime and GNUstep, built without sanitizers): their own findings are not the backend's.
// - AddressSanitizer: they keep (and never free) what they set up, and the stand-in keeps every
//   object it hands out for the whole process. Every other allocation is still checked.
// - ThreadSanitizer: their class set-up takes their internal locks in varying order on one
//   thread, reported as a lock-order inversion inside them. Races are still checked.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libobjc.so\nleak:libgnustep-base.so\n";
}

extern "C" __attribute__((used, visibility("default"))) const char* __tsan_default_suppressions() {
    return "deadlock:libobjc.so\ndeadlock:libgnustep-base.so\n";
}
