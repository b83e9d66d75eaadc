// Writes the product logo as a 256 x 256 8-bit RGB PNG:
//   ombrant-make-logo resources/logo.png
#include "tools/make-logo/LogoArt.h"

#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: ombrant-make-logo OUTPUT.png\n";
        return 2;
    }

    const juce::File out = juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]);
    // FileOutputStream opens an existing file for appending, so the old file is removed first to
    // get a fresh PNG.
    out.deleteFile();
    juce::FileOutputStream stream(out);
    juce::PNGImageFormat png;
    // Returns 1 if the file cannot be opened or the encoder fails.
    if (stream.failedToOpen() || !png.writeImageToStream(tessarin::ombrant::logo::draw(), stream))
    {
        std::cerr << "ombrant-make-logo: cannot write " << out.getFullPathName() << "\n";
        return 1;
    }
    return 0;
}
