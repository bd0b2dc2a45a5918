// Calling libkavri.dll from C# (P/Invoke). Build with any .NET (csc, dotnet, Visual
// Studio); set the project's platform target to x86 for the 32-bit kit, x64 for the
// 64-bit one (AnyCPU runs 64-bit on 64-bit Windows and then cannot load a 32-bit DLL).
// libkavri.dll and libusb-1.0.dll go beside the program's .exe.
//
// Every function is a plain C function: CallingConvention.Cdecl, ints are int, doubles
// are double, the `int *status` argument is `out int`, buffers are arrays or
// StringBuilder with their length passed beside them.
using System;
using System.Runtime.InteropServices;
using System.Text;

static class Kavri
{
    const string Dll = "libkavri.dll";
    public const int FamilyZelto = 0, FamilyBrevon = 2;

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    public static extern int libkavri_open_all_spectrometers(int family, int ignored, int index);
    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    public static extern int libkavri_close_all_spectrometers(int ignored);
    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
    public static extern int libkavri_get_model(int index, out int status, StringBuilder buffer, int length);
    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
    public static extern int libkavri_get_serial_number(int index, out int status, StringBuilder buffer, int length);
    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    public static extern int libkavri_set_integration_time_microsec(int index, out int status, int microsec);
    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    public static extern int libkavri_get_raw_spectrum_length(int index, out int status);
    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    public static extern int libkavri_get_wavelengths(int index, out int status, double[] wavelengths, int count);
    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    public static extern int libkavri_get_raw_spectrum(int index, out int status, double[] spectrum, int count);

    static int Main()
    {
        int opened = libkavri_open_all_spectrometers(FamilyZelto, 0, -1);
        Console.WriteLine($"{opened} zelto instrument(s) open");
        if (opened < 1) return 1;
        int status;
        var model = new StringBuilder(64);
        var serial = new StringBuilder(64);
        libkavri_get_model(0, out status, model, model.Capacity - 1);
        libkavri_get_serial_number(0, out status, serial, serial.Capacity - 1);
        libkavri_set_integration_time_microsec(0, out status, 100000);  // 100 ms
        int length = libkavri_get_raw_spectrum_length(0, out status);
        var wavelengths = new double[length];
        var counts = new double[length];
        libkavri_get_wavelengths(0, out status, wavelengths, length);
        int read = libkavri_get_raw_spectrum(0, out status, counts, length);
        if (status != 0) Console.WriteLine($"the read failed: libusb status {status}");
        int strongest = 0;
        for (int i = 1; i < Math.Min(read, length); i++) if (counts[i] > counts[strongest]) strongest = i;
        Console.WriteLine($"{model} {serial}: {read} values, strongest at {wavelengths[strongest]:F1} nm");
        libkavri_close_all_spectrometers(0);
        return status == 0 ? 0 : 1;
    }
}
