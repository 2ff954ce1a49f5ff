// DejaVu Sans: the text of every line, at 20 pixels.
@:font("speech-regular.ttf")
class SpeechFont extends flash.text.Font {}
