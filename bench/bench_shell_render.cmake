# The video renderer and the frame composition on a headless window.
target_link_libraries(${base} PRIVATE camvale_shellservices camvale_ui camvale_gfx)
