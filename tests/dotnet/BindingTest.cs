// The .NET assembly (bindings/dotnet) under mono, against libkavri and the simulated
// instruments kavri-sim presents: every one of the entry points resolves, the outputs
// behave as kavri.h says, and the friendly class lists and reads the instruments.
// Prints the instruments as `kavri list` does, which run_test.sh compares; exit 0 when
// every check held.
using System;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using Kavri;

static class BindingTest
{
    static int failures = 0;

    static void Expect(bool held, string what)
    {
        if (held) return;
        Console.Error.WriteLine("FAILED: " + what);
        failures++;
    }

    static int Main()
    {
        // Every declaration binds to an exported function (EntryPointNotFoundException otherwise).
        var functions = typeof(Native).GetMethods(BindingFlags.Public | BindingFlags.Static)
                                      .Where(m => m.GetCustomAttribute<DllImportAttribute>() != null).ToList();
        Expect(functions.Count == Native.EntryPoints, $"{functions.Count} declarations, not {Native.EntryPoints}");
        foreach (var function in functions) Marshal.Prelink(function);

        // A bad index: the answer kavri.h gives, and the outputs left as they were (ref).
        int status = 12345;
        var buffer = Enumerable.Repeat((byte)0xAA, 16).ToArray();
        Expect(Native.libkavri_get_model(99, ref status, buffer, 16) == 0, "get_model of a bad index answers 0");
        Expect(status == 12345 && buffer.All(b => b == 0xAA), "a bad index leaves status and buffer untouched");
        Expect(Native.libkavri_read_tec_set_point(99, ref status) == 0.0, "a double result of a bad index is 0.0");

        var spectrometers = Spectrometer.OpenAll();
        foreach (var s in spectrometers)
        {
            string family = s.Family == Family.Zelto ? "zelto" : "ocean";
            Console.WriteLine(string.Format(System.Globalization.CultureInfo.InvariantCulture,
                "{0}  {1}  {2}  {3}  {4} pixels  {5:F1}-{6:F1} nm", s.Index, family, s.Model, s.SerialNumber,
                s.PixelCount, s.Wavelengths[0], s.Wavelengths[s.PixelCount - 1]));
            s.SetIntegrationTime(100000);
            double[] counts = s.ReadRawSpectrum();
            Expect(counts.Length == s.PixelCount, $"{s.SerialNumber}: {counts.Length} values of {s.PixelCount}");
            // The simulated lamp's strongest lines are at 546.07 and 435.83 nm.
            int peak = Array.IndexOf(counts, counts.Max());
            double nm = s.Wavelengths[peak];
            Expect(Math.Abs(nm - 546.07) < 2 || Math.Abs(nm - 435.83) < 2,
                   $"{s.SerialNumber}: the strongest pixel at {nm:F2} nm, not a lamp line");
            Expect(counts.Min() >= 0 && counts.Max() <= 65535, $"{s.SerialNumber}: counts outside 0..65535");
        }
        Expect(spectrometers.Count > 0, "no simulated instrument opened");
        Spectrometer.CloseAll();
        status = 0;
        Expect(Native.libkavri_get_raw_spectrum_length(0, ref status) == 0, "instrument 0 answers after CloseAll");
        return failures == 0 ? 0 : 1;
    }
}
