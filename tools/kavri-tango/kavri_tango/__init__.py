"""kavri-tango: a Tango Controls device server for spectrometers, over the kavri package."""
