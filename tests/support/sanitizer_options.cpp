// Sanitizer settings compiled into every test program that links the test
// support (they do nothing in a build without the sanitizers).
//
// The GOST provider of OpenSSL registers legacy key methods each time a
// library context loads it and frees only the last set, so a process in which
// two contexts load it (the software token's own and the tests' reference)
// loses the first set. Nothing of ours calls these two functions. OpenSSL is
// built without frame pointers, so only the slow unwinder sees those frames.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:EVP_PKEY_asn1_new\n"
           "leak:EVP_PKEY_meth_new\n";
}

extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
