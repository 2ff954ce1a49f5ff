// DejaVu Sans Bold: the title of every line, at 17 pixels.
@:font("speech-bold.ttf")
class SpeechFontBold extends flash.text.Font {}
