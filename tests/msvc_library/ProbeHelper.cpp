// A ProbeHelper.dll that lacks the function a library delay-loads from it:
// it exports another one only.
extern "C" __declspec(dllexport) int __stdcall probe_helper_other()
{
    return 0;
}
