import flash.display.Sprite;

// The bar behind the selected row. It glides to a new row over a few frames, or jumps there when
// the rows slide in.
class Highlight extends Sprite {
	var target:Float = 0;

	public function new(width:Float, height:Float) {
		super();
		Draw.fadeBar(graphics, 0, 0, width, height, Draw.ACCENT, 0.32);
		Draw.rect(graphics, 0, 0, 5, height, Draw.ACCENT);
		visible = false;
	}

	public function moveTo(y:Float, jump:Bool) {
		target = y;
		if (jump || !visible)
			this.y = y;
	}

	// One frame of easing towards the target row.
	public function step() {
		var d = target - y;
		y = Math.abs(d) < 0.5 ? target : y + d * 0.35;
	}
}
