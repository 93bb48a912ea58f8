// A neighbour DLL a library imports from: with MP_HELPER_ANSWERS it exports
// the function the library takes, without it only another one.
#if defined(MP_HELPER_ANSWERS)
extern "C" __declspec(dllexport) int mp_helper_answer()
{
    return 42;
}
#else
extern "C" __declspec(dllexport) int mp_helper_other()
{
    return 0;
}
#endif
