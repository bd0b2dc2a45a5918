// Kavri.Spectrometer: the instruments of both families through libkavri's generic set,
// with texts as strings, spectra as arrays and failed transfers as exceptions. Every
// other function is in Kavri.Native, as kavri.h declares it.
//
//   foreach (var s in Spectrometer.OpenAll())
//       Console.WriteLine($"{s.Model} {s.SerialNumber}: {s.ReadRawSpectrum().Length} values");
//   Spectrometer.CloseAll();
//
// Calls block while the instrument works; the library serialises calls per instrument.
using System;
using System.Collections.Generic;
using System.Text;

namespace Kavri
{
    public enum Family
    {
        Zelto,            // USB vendor id 0x088D
        OceanCompatible,  // USB vendor id 0x2F4B
    }

    /// <summary>A call whose USB transfer failed: Status is the libusb error code.</summary>
    public class KavriException : Exception
    {
        public int Status { get; }
        public KavriException(string message, int status) : base($"{message}: libusb status {status}")
        {
            Status = status;
        }
    }

    public sealed class Spectrometer
    {
        // The generic set's family numbers (kavri.h, "Generic set").
        const int ZeltoFamily = 0, OceanFamily = 2;
        const int TextBuffer = 80;  // room for every identity text the library writes

        public int Index { get; }
        public Family Family { get; }
        public string Model { get; }
        public string SerialNumber { get; }
        public int PixelCount { get; }
        /// <summary>The wavelength of every pixel, in nm.</summary>
        public double[] Wavelengths { get; }

        /// <summary>Opens every instrument of both families (closing any open before) and
        /// reads their identities; zelto instruments come first.</summary>
        public static IReadOnlyList<Spectrometer> OpenAll()
        {
            int zelto = Math.Max(Native.libkavri_open_all_spectrometers(ZeltoFamily, 0, -1), 0);
            int ocean = Math.Max(Native.libkavri_open_all_spectrometers(OceanFamily, 0, -1), 0);
            var opened = new List<Spectrometer>();
            for (int i = 0; i < zelto + ocean; i++)
                opened.Add(new Spectrometer(i, i < zelto ? Family.Zelto : Family.OceanCompatible));
            return opened;
        }

        /// <summary>Closes every instrument of both families.</summary>
        public static void CloseAll()
        {
            Native.libzelto_close_all_spectrometers(0);
            Native.libbrevon_close_all_spectrometers(0);
        }

        Spectrometer(int index, Family family)
        {
            Index = index;
            Family = family;
            var model = new byte[TextBuffer];
            Check("reading the model", (ref int s) => Native.libkavri_get_model(index, ref s, model, 64));
            // Ocean-compatible instruments answer "MODEL~SERIAL"; zelto ones the model alone.
            string modelText = Text(model);
            int tilde = modelText.IndexOf('~');
            Model = tilde < 0 ? modelText : modelText.Substring(0, tilde);
            var serial = new byte[TextBuffer];
            Check("reading the serial number", (ref int s) => Native.libkavri_get_serial_number(index, ref s, serial, 64));
            string serialText = Text(serial).TrimStart('~');
            SerialNumber = serialText.Length == 0 && tilde >= 0 ? modelText.Substring(tilde + 1) : serialText;
            PixelCount = Check("reading the pixel count", (ref int s) => Native.libkavri_get_raw_spectrum_length(index, ref s));
            Wavelengths = new double[PixelCount];
            Check("reading the wavelengths", (ref int s) => Native.libkavri_get_wavelengths(index, ref s, Wavelengths, PixelCount));
        }

        public void SetIntegrationTime(int microseconds)
        {
            Check("setting the integration time",
                  (ref int s) => Native.libkavri_set_integration_time_microsec(Index, ref s, microseconds));
        }

        /// <summary>One raw spectrum (counts per pixel); Ocean-compatible instruments have
        /// one kind of spectrum only.</summary>
        public double[] ReadRawSpectrum()
        {
            var counts = new double[PixelCount];
            int read = Check("reading a spectrum", (ref int s) => Native.libkavri_get_raw_spectrum(Index, ref s, counts, PixelCount));
            if (read < PixelCount) Array.Resize(ref counts, Math.Max(read, 0));
            return counts;
        }

        delegate int Call(ref int status);

        int Check(string doing, Call call)
        {
            int status = 0;
            int result = call(ref status);
            if (status != 0) throw new KavriException($"instrument {Index}: {doing}", status);
            return result;
        }

        // A text the library wrote: up to the first zero byte, printable ASCII, '?' for others.
        static string Text(byte[] bytes)
        {
            var text = new StringBuilder();
            foreach (byte b in bytes)
            {
                if (b == 0) break;
                text.Append(b >= 0x20 && b < 0x7f ? (char)b : '?');
            }
            return text.ToString();
        }
    }
}
