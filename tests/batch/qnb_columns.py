#!/usr/bin/python3
"""Reads a batch list (.qnb) as Windows-1252 text and checks its layout independently of
the program: CR LF line ends only, every byte defined in Windows-1252, step headers
"n. NAME" with a known name upper-cased by ASCII rules, and every value line a known
caption followed by exactly three blanks. Prints one row per value line:
step, caption, 1-based column of the value, value (tab-separated, UTF-8). Exit status 1
with a message on the first fault."""
import sys

NAMES = [
    "Dateien festlegen", "Ausschneiden", "Rand hinzufügen", "Bildgröße ändern", "Wert addieren",
    "Wert multiplizieren", "Invertieren", "Unten begrenzen", "Oben begrenzen", "Blur",
    "Zur Zieldatei addieren", "Bild subtrahieren", "Bild dividieren", "FarbCCD nach RGB",
    "An Zieldatei anpassen", "Störpixel entfernen", "RGB Bild in SW wandeln", "Wert addieren RGB",
    "Wert multiplizieren RGB", "Bild rotieren", "Bild maskieren", "Bild spiegeln",
    "Hintergrund auf 0 setzen", "Pixelwerte quadrieren", "Farbkorrektur", "Bildfeldentzerrung",
    "Wurzel aus Pixelwerte ziehen", "Hintergrund ebnen", "Automatischer Störfilter",
    "Störpixel entfernen+", "Farbrauschen filtern", "Bildgröße x2 hi-f tri", "Universeller NN-Filter",
    "Farbbild in 3 s/w Bilder aufteilen", "Histogramm Funktion", "Farbsättigung", "Zeilen gleichhell",
    "Hintergrund ebnen Sterne", "Hintergrund ebnen Nebel", "Rauschfilter", "Sternradius verkleinern",
    "Wavelet Filter", "2D Frequenzfilter", "Medianfilter", "Bild -> 2D FFT", "Rauschen hinzufügen",
]
CAPTIONS = {
    "Anfangsdatei", "Zieldatei", "Oben minus", "Unten minus", "Links minus", "Rechts minus",
    "Oben plus", "Unten plus", "Links plus", "Rechts plus", "X-Faktor", "Y-Faktor", "Wert",
    "Faktor", "Grenzwert", "Radius", "Dateiname", "R-Wert", "G-Wert", "B-Wert", "R-Faktor",
    "G-Faktor", "B-Faktor", "Grad", "% vom Histo.", "Dimensionen", "Schwelle", "Schärfung",
    "Skalierung", "Minwert", "Maxwert", "Stärke in %", "Richtwert", "Gauss->Cauchy",
    "Untere Schwelle", "Sterne ausblenden", "Pixelanzahl", "Gewichtung Mitte", "Stärke (rms)",
    # lines of the registration, mark count, stacking function and kernel
    "Pixelanzahl X", "Pixelanzahl Y", "+ Verschiebung X", "+ Verschiebung Y", "Randerkennung",
    "Bayeripol", "Sternanzahl", "Funktion", "Interpolation",
}
ASCII_UPPER = str.maketrans("abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ")
UPPER_NAMES = {n.translate(ASCII_UPPER) for n in NAMES}


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def main(path):
    data = open(path, "rb").read()
    if b"\r\n" not in data or data.replace(b"\r\n", b"").count(b"\n") or data.replace(b"\r\n", b"").count(b"\r"):
        fail("line ends other than CR LF")
    text = data.decode("cp1252")  # strict: a byte Windows-1252 leaves undefined is a fault
    lines = text.split("\r\n")
    step = 0
    rows = []
    for line in lines:
        if line in ("VDiffBerechnet", "Eingangsliste"):
            break  # the drift and the input list follow the script
        head, dot, name = line.partition(". ")
        if dot and head.isdigit() and int(head) == step + 1:
            if name not in UPPER_NAMES:
                fail("unknown step header: " + line)
            step += 1
            continue
        if step == 0 or "   " not in line:
            continue
        caption, _, value = line.partition("   ")
        if caption not in CAPTIONS:
            fail("unknown caption: " + caption)
        rows.append("%d\t%s\t%d\t%s" % (step, caption, len(caption) + 4, value))
    sys.stdout.buffer.write(("\n".join(rows) + "\n").encode("utf-8"))


if __name__ == "__main__":
    main(sys.argv[1])
