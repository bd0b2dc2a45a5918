// Reading the instruments from C# through the kit's .NET assembly, dotnet\Kavri.dll:
// Kavri.Spectrometer for the common steps, Kavri.Native for every function of kavri.h.
// Build for x86 with the x86 kit, x64 with the x64 kit (a 64-bit program cannot load a
// 32-bit DLL); libkavri.dll, libusb-1.0.dll and Kavri.dll go beside the program's .exe.
// README-windows.txt, "From your own program", has the command line. Plain C# 5, for
// the compiler that comes with Windows.
using System;
using Kavri;

static class Example
{
    static int Main()
    {
        var spectrometers = Spectrometer.OpenAll();
        Console.WriteLine("{0} instrument(s) open", spectrometers.Count);
        if (spectrometers.Count == 0) return 1;
        try
        {
            foreach (var s in spectrometers)
            {
                s.SetIntegrationTime(100000);  // 100 ms
                double[] counts = s.ReadRawSpectrum();
                int strongest = 0;
                for (int i = 1; i < counts.Length; i++) if (counts[i] > counts[strongest]) strongest = i;
                Console.WriteLine("{0} {1}: {2} values, strongest at {3:F1} nm", s.Model, s.SerialNumber,
                                  counts.Length, s.Wavelengths[strongest]);
            }
        }
        catch (KavriException e)
        {
            Console.WriteLine(e.Message);
            return 1;
        }
        finally
        {
            Spectrometer.CloseAll();
        }
        return 0;
    }
}
