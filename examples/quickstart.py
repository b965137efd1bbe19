"""A small end-to-end run of tarnbeck.splat: build rectangles and read them back."""
import tarnbeck.splat as splat

box = splat.BoundingBox(0.0, 120.0, -5.0, 5.0)
print(f"box: x {box.min_x}..{box.max_x}, y {box.min_y}..{box.max_y}, "
      f"width {box.width}, height {box.height}")
box.max_x = 60
print(f"after narrowing: width {box.width}")
print("offered:", ", ".join(splat.__all__))
